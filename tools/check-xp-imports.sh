#!/usr/bin/env bash
# Checks that Windows programs load on Windows XP: every DLL they import must
# be one that XP ships, and no imported function may be one that first came
# with a later Windows (or a later msvcrt.dll).
#
#   check-xp-imports.sh [-q] <program.exe>...
#
# Lists each program's DLLs and functions (-q: the DLLs only), prints a
# summary line per program, and exits 1 when any program has an offender.
# OBJDUMP overrides the objdump used (default i686-w64-mingw32-objdump).
set -u

objdump="${OBJDUMP:-i686-w64-mingw32-objdump}"
quiet=0
if [[ ${1:-} == -q ]]; then
  quiet=1
  shift
fi
if [[ $# -lt 1 ]]; then
  echo "usage: check-xp-imports.sh [-q] <program.exe>..." >&2
  exit 2
fi
if ! command -v "$objdump" >/dev/null; then
  echo "check-xp-imports: $objdump not found" >&2
  exit 2
fi

# DLLs in a Windows XP (SP2/SP3) system32, lower case.
xp_dlls=" advapi32.dll cfgmgr32.dll comctl32.dll comdlg32.dll crypt32.dll dbghelp.dll gdi32.dll
hid.dll imagehlp.dll imm32.dll iphlpapi.dll kernel32.dll mpr.dll msimg32.dll msvcrt.dll
mswsock.dll netapi32.dll ntdll.dll ole32.dll oleaut32.dll olepro32.dll psapi.dll rpcrt4.dll
secur32.dll setupapi.dll shell32.dll shfolder.dll shlwapi.dll urlmon.dll user32.dll userenv.dll
usp10.dll uxtheme.dll version.dll winhttp.dll wininet.dll winmm.dll winspool.drv wintrust.dll
ws2_32.dll wsock32.dll "

declare -A xp_dll_set=()
for d in $xp_dlls; do xp_dll_set[$d]=1; done

# Functions that first appeared after Windows XP (32-bit, SP3): "dll:pattern",
# the pattern a shell glob on the imported name; dll "*" means any DLL.
denylist=(
  # kernel32: Vista and later
  'kernel32.dll:GetTickCount64'
  'kernel32.dll:InitializeSRWLock' 'kernel32.dll:AcquireSRWLock*' 'kernel32.dll:ReleaseSRWLock*'
  'kernel32.dll:TryAcquireSRWLock*'
  'kernel32.dll:InitializeConditionVariable' 'kernel32.dll:SleepConditionVariable*'
  'kernel32.dll:WakeConditionVariable' 'kernel32.dll:WakeAllConditionVariable'
  'kernel32.dll:InitOnce*'
  'kernel32.dll:FlsAlloc' 'kernel32.dll:FlsFree' 'kernel32.dll:FlsGetValue' 'kernel32.dll:FlsSetValue'
  'kernel32.dll:GetFileInformationByHandleEx' 'kernel32.dll:SetFileInformationByHandle'
  'kernel32.dll:CreateSymbolicLink*' 'kernel32.dll:GetFinalPathNameByHandle*'
  'kernel32.dll:CancelIoEx' 'kernel32.dll:CancelSynchronousIo'
  'kernel32.dll:*LocaleName*' 'kernel32.dll:GetLocaleInfoEx' 'kernel32.dll:CompareStringEx'
  'kernel32.dll:CompareStringOrdinal' 'kernel32.dll:LCMapStringEx' 'kernel32.dll:GetDateFormatEx'
  'kernel32.dll:GetTimeFormatEx' 'kernel32.dll:GetNumberFormatEx' 'kernel32.dll:GetCurrencyFormatEx'
  'kernel32.dll:EnumSystemLocalesEx' 'kernel32.dll:GetCalendarInfoEx' 'kernel32.dll:FindNLSStringEx'
  'kernel32.dll:GetNLSVersionEx' 'kernel32.dll:IsValidLocaleName'
  'kernel32.dll:Get*PreferredUILanguages' 'kernel32.dll:SetThreadPreferredUILanguages'
  'kernel32.dll:GetThreadUILanguage' 'kernel32.dll:IdnToAscii' 'kernel32.dll:IdnToUnicode'
  'kernel32.dll:GetProductInfo' 'kernel32.dll:QueryFullProcessImageName*'
  'kernel32.dll:Wow64DisableWow64FsRedirection' 'kernel32.dll:Wow64RevertWow64FsRedirection'
  'kernel32.dll:Wow64EnableWow64FsRedirection' 'kernel32.dll:Wow64GetThreadContext'
  'kernel32.dll:Wow64SetThreadContext' 'kernel32.dll:Wow64SuspendThread'
  'kernel32.dll:CreateEventEx*' 'kernel32.dll:CreateMutexEx*' 'kernel32.dll:CreateSemaphoreEx*'
  'kernel32.dll:CreateWaitableTimerEx*' 'kernel32.dll:InitializeCriticalSectionEx'
  'kernel32.dll:GetErrorMode' 'kernel32.dll:GetThreadErrorMode' 'kernel32.dll:SetThreadErrorMode'
  'kernel32.dll:GetQueuedCompletionStatusEx' 'kernel32.dll:SetFileCompletionNotificationModes'
  'kernel32.dll:*Threadpool*' 'kernel32.dll:GetCurrentProcessorNumber*'
  'kernel32.dll:QueryProcessCycleTime' 'kernel32.dll:QueryThreadCycleTime'
  'kernel32.dll:QueryIdleProcessorCycleTime' 'kernel32.dll:GetLogicalProcessorInformationEx'
  'kernel32.dll:GetSystemTimePreciseAsFileTime' 'kernel32.dll:QueryUnbiasedInterruptTime'
  'kernel32.dll:SetDefaultDllDirectories' 'kernel32.dll:AddDllDirectory' 'kernel32.dll:RemoveDllDirectory'
  'kernel32.dll:CopyFile2' 'kernel32.dll:CreateFile2' 'kernel32.dll:GetOverlappedResultEx'
  'kernel32.dll:RegisterApplicationRestart' 'kernel32.dll:RegisterApplicationRecoveryCallback'
  'kernel32.dll:GetDynamicTimeZoneInformation' 'kernel32.dll:SetDynamicTimeZoneInformation'
  'kernel32.dll:GetTimeZoneInformationForYear' 'kernel32.dll:GetVolumeInformationByHandleW'
  'kernel32.dll:FindFirstFileNameW' 'kernel32.dll:FindFirstStreamW' 'kernel32.dll:FindNextStreamW'
  'kernel32.dll:InitializeProcThreadAttributeList' 'kernel32.dll:UpdateProcThreadAttribute'
  'kernel32.dll:DeleteProcThreadAttributeList' 'kernel32.dll:CreateRemoteThreadEx'
  'kernel32.dll:GetThreadId' 'kernel32.dll:GetProcessIdOfThread' 'kernel32.dll:ReOpenFile'
  'kernel32.dll:FlushProcessWriteBuffers' 'kernel32.dll:SetWaitableTimerEx'
  'kernel32.dll:InterlockedCompareExchange64' 'kernel32.dll:K32*'
  'kernel32.dll:SetThreadStackGuarantee' 'kernel32.dll:GetLargePageMinimum'
  'kernel32.dll:VirtualAllocExNuma' 'kernel32.dll:RaiseFailFastException'
  'kernel32.dll:GetSystemFirmwareTable' 'kernel32.dll:EnumSystemFirmwareTables'
  # advapi32: Vista and later
  'advapi32.dll:RegDeleteKeyEx*' 'advapi32.dll:RegGetValue*' 'advapi32.dll:RegSetKeyValue*'
  'advapi32.dll:RegDeleteKeyValue*' 'advapi32.dll:RegDeleteTree*' 'advapi32.dll:RegCopyTree*'
  'advapi32.dll:RegLoadMUIString*' 'advapi32.dll:Reg*Transacted*'
  'advapi32.dll:RegDisableReflectionKey' 'advapi32.dll:RegEnableReflectionKey'
  'advapi32.dll:RegQueryReflectionKey' 'advapi32.dll:RegDisablePredefinedCacheEx'
  'advapi32.dll:EventRegister' 'advapi32.dll:EventUnregister' 'advapi32.dll:EventWrite*'
  'advapi32.dll:EventEnabled' 'advapi32.dll:AddMandatoryAce'
  # shell32: Vista and later
  'shell32.dll:SHGetKnownFolder*' 'shell32.dll:SHSetKnownFolderPath' 'shell32.dll:SHGetFolderPathEx'
  'shell32.dll:SHCreateItemFrom*' 'shell32.dll:SHCreateShellItemArray*' 'shell32.dll:SHGetIDListFromObject'
  'shell32.dll:SHGetStockIconInfo' 'shell32.dll:SHCreateDefaultContextMenu'
  'shell32.dll:SHGetPropertyStoreForWindow' 'shell32.dll:SetCurrentProcessExplicitAppUserModelID'
  'shell32.dll:Shell_NotifyIconGetRect'
  # user32: Vista and later
  'user32.dll:ChangeWindowMessageFilter*' 'user32.dll:SetProcessDPIAware' 'user32.dll:IsProcessDPIAware'
  'user32.dll:*DpiAwareness*' 'user32.dll:GetDpiForWindow' 'user32.dll:GetDpiForSystem'
  'user32.dll:AddClipboardFormatListener' 'user32.dll:RemoveClipboardFormatListener'
  'user32.dll:ShutdownBlockReason*' 'user32.dll:RegisterPowerSettingNotification'
  'user32.dll:UnregisterPowerSettingNotification' 'user32.dll:*WindowDisplayAffinity'
  'user32.dll:LogicalToPhysicalPoint' 'user32.dll:PhysicalToLogicalPoint'
  'user32.dll:CalculatePopupWindowPosition' 'user32.dll:RegisterTouchWindow' 'user32.dll:GetGestureInfo'
  'user32.dll:SetGestureConfig' 'user32.dll:QueryDisplayConfig' 'user32.dll:GetDisplayConfigBufferSizes'
  'user32.dll:UpdateLayeredWindowIndirect'
  # uxtheme: Vista and later
  'uxtheme.dll:*BufferedPaint*' 'uxtheme.dll:BeginBufferedAnimation' 'uxtheme.dll:DrawThemeTextEx'
  'uxtheme.dll:OpenThemeDataEx' 'uxtheme.dll:SetWindowThemeAttribute' 'uxtheme.dll:GetThemeBitmap'
  'uxtheme.dll:GetThemeTransitionDuration'
  # ws2_32: Vista and later
  'ws2_32.dll:inet_pton' 'ws2_32.dll:inet_ntop' 'ws2_32.dll:InetPton*' 'ws2_32.dll:InetNtop*'
  'ws2_32.dll:WSAPoll' 'ws2_32.dll:GetAddrInfoEx*' 'ws2_32.dll:FreeAddrInfoEx*' 'ws2_32.dll:SetAddrInfoEx*'
  'ws2_32.dll:WSASendMsg' 'ws2_32.dll:WSAConnectByName*'
  # msvcrt.dll: XP's is 7.0; the secure "_s" and locale "_l" functions and the
  # 64-bit stream positions came with Vista's.
  'msvcrt.dll:_fseeki64' 'msvcrt.dll:_ftelli64' 'msvcrt.dll:*_s' 'msvcrt.dll:*_l'
  'msvcrt.dll:_create_locale' 'msvcrt.dll:_free_locale' 'msvcrt.dll:_get_current_locale'
  'msvcrt.dll:_configthreadlocale' 'msvcrt.dll:_set_invalid_parameter_handler'
  'msvcrt.dll:_get_invalid_parameter_handler'
)

# Prints "dll<TAB>function" per import ("#<ordinal>" for imports by number).
imports_of() {
  "$objdump" -p "$1" | awk '
    /^The Import Tables/ { inside = 1; next }
    inside && /^The / { inside = 0 }
    !inside { next }
    /DLL Name:/ { dll = $3; next }
    /Hint\/Ord/ { next }
    # Member lines start with a tab; the directory rows between DLLs with a blank.
    dll != "" && /^\t[0-9a-fA-F]+\t/ && NF >= 3 && $2 ~ /^[0-9]+$/ {
      if ($3 == "<none>") print dll "\t#" $2; else print dll "\t" $3
    }'
}

status=0
for exe in "$@"; do
  if [[ ! -f $exe ]]; then
    echo "$exe: no such file"
    status=1
    continue
  fi
  mapfile -t rows < <(imports_of "$exe")
  if [[ ${#rows[@]} -eq 0 ]]; then
    echo "$exe: no imports found (not a PE image?)"
    status=1
    continue
  fi
  declare -A functions=()
  dll_order=()
  offenders=()
  for row in "${rows[@]}"; do
    dll=${row%%$'\t'*}
    fn=${row#*$'\t'}
    lower=${dll,,}
    if [[ -z ${functions[$dll]+x} ]]; then
      functions[$dll]=""
      dll_order+=("$dll")
      if [[ $lower == api-ms-win-* || $lower == ext-ms-win-* ]]; then
        offenders+=("$dll (API set, Windows 7 and later)")
      elif [[ -z ${xp_dll_set[$lower]+x} ]]; then
        offenders+=("$dll (not a Windows XP DLL)")
      fi
    fi
    functions[$dll]+=" $fn"
    for entry in "${denylist[@]}"; do
      edll=${entry%%:*}
      pattern=${entry#*:}
      if [[ ($edll == "*" || $edll == "$lower") && $fn == $pattern ]]; then
        offenders+=("$dll!$fn (after Windows XP)")
        break
      fi
    done
  done

  echo "$exe:"
  for dll in "${dll_order[@]}"; do
    read -ra names <<<"${functions[$dll]}"
    if [[ $quiet -eq 1 ]]; then
      echo "  $dll (${#names[@]})"
    else
      echo "  $dll (${#names[@]}):"
      printf '%s\n' "${names[@]}" | sort | paste -sd' ' | fold -s -w 96 | sed 's/^/      /'
    fi
  done
  if [[ ${#offenders[@]} -eq 0 ]]; then
    echo "  OK: ${#dll_order[@]} DLLs, ${#rows[@]} functions, all on Windows XP"
  else
    echo "  FAIL: ${#offenders[@]} import(s) that Windows XP lacks:"
    printf '    %s\n' "${offenders[@]}"
    status=1
  fi
  unset functions
done
exit $status
