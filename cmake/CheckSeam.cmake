# Fails when a file outside platform/ includes a Windows system header or
# names a Windows handle type. Run at every build (target seam_check).
file(GLOB_RECURSE files
  ${SOURCE_DIR}/common/*.h ${SOURCE_DIR}/common/*.cpp
  ${SOURCE_DIR}/updater/*.h ${SOURCE_DIR}/updater/*.cpp
  ${SOURCE_DIR}/mtp/*.h ${SOURCE_DIR}/mtp/*.cpp
  ${SOURCE_DIR}/dispatch/*.h ${SOURCE_DIR}/dispatch/*.cpp
  ${SOURCE_DIR}/schedule/*.h ${SOURCE_DIR}/schedule/*.cpp
  ${SOURCE_DIR}/tests/*.h ${SOURCE_DIR}/tests/*.cpp
  ${SOURCE_DIR}/tools/*.h ${SOURCE_DIR}/tools/*.cpp)
# The Wine test tools (tools/wine-*) exist to reach the Windows programs'
# windows from outside under Wine: they are Windows programs by nature.
list(FILTER files EXCLUDE REGEX "/tools/wine-[^/]*/")
set(bad "")
foreach(f IN LISTS files)
  file(STRINGS "${f}" lines REGEX "#[ \t]*include[ \t]*<(windows|winreg|winbase|windef|winuser|wininet|shlobj|shellapi|objbase|ole2|setupapi|cfgmgr32|taskschd|winioctl|winver|io|direct)\\.h>|(^|[^A-Za-z0-9_])(HKEY|HWND|HANDLE|HINSTANCE|HMODULE|HMENU|HICON)([^A-Za-z0-9_]|$)")
  if(lines)
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
    foreach(l IN LISTS lines)
      string(APPEND bad "  ${rel}: ${l}\n")
    endforeach()
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "Operating-system names outside platform/:\n${bad}")
endif()
