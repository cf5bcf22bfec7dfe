// Logon tasks through the Task Scheduler 2.0 objects (Vista and later; the
// caller checks the system first), and the Run value of older systems. Only
// ole32/oleaut32 functions are imported, so the program still loads on older
// systems.
//
// Each task operation is one COM session on the calling thread: initialise
// the component library (multithreaded), create the task service in-process,
// connect it as the current user (four empty arguments), open the folder,
// then the operation's own steps; every interface is released before the
// library is uninitialised.
//
// Narrow text is in the system code page, like everywhere in this backend
// (the dispatcher's path reaches us from the ANSI command line); the
// scheduler takes UTF-16.
#include <objbase.h>
#include <oleauto.h>
#include <taskschd.h>

#include <string>

#include "platform/win32/support.h"

// mingw-w64's taskschd.h stops short of the logon trigger. Its methods after
// ITrigger's, in the documented order; only the ITrigger part is called here,
// but the interface is asked for by its own id.
#ifndef __ILogonTrigger_INTERFACE_DEFINED__
#define __ILogonTrigger_INTERFACE_DEFINED__
struct ILogonTrigger : public ITrigger {
  virtual HRESULT STDMETHODCALLTYPE get_Delay(BSTR* delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UserId(BSTR* user) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) = 0;
};
#endif

namespace kelva::platform::win32 {
namespace {

// The uuid library has none of the Task Scheduler 2.0 ids; these are the
// documented values.
// {0F87369F-A4E5-4CFC-BD3E-73E6154572DD}
constexpr GUID kClsidTaskScheduler = {0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
// {2FABA4C7-4DA9-4013-9697-20CC3FD40F85}
constexpr GUID kIidTaskService = {0x2faba4c7, 0x4da9, 0x4013, {0x96, 0x97, 0x20, 0xcc, 0x3f, 0xd4, 0x0f, 0x85}};
// {72DADE38-FAE4-4B3E-BAF4-5D009AF02B1C}
constexpr GUID kIidLogonTrigger = {0x72dade38, 0xfae4, 0x4b3e, {0xba, 0xf4, 0x5d, 0x00, 0x9a, 0xf0, 0x2b, 0x1c}};
// {4C3D624D-FD6B-49A3-B9B7-09CB3CD3F047}
constexpr GUID kIidExecAction = {0x4c3d624d, 0xfd6b, 0x49a3, {0xb9, 0xb7, 0x09, 0xcb, 0x3c, 0xd3, 0xf0, 0x47}};

HResult result(HRESULT hr) { return static_cast<HResult>(hr); }

// One reference to a COM interface, released when this goes.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* p) : p_(p) {}
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;

  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For the T** out-parameters of the methods; drops what was held.
  T** out() {
    reset();
    return &p_;
  }
  void** outVoid() { return reinterpret_cast<void**>(out()); }
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// A BSTR made from narrow text in the system code page, freed when this goes.
class Bstr {
 public:
  explicit Bstr(std::string_view text) {
    if (text.empty()) {
      text_ = SysAllocStringLen(L"", 0);
      return;
    }
    if (text.size() > 0x3FFFFFFF) return;  // more than a BSTR can take
    const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (units <= 0) return;
    text_ = SysAllocStringLen(nullptr, static_cast<UINT>(units));
    if (text_ == nullptr) return;
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), text_, units);
  }
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;

  BSTR get() const { return text_; }
  explicit operator bool() const { return text_ != nullptr; }

 private:
  BSTR text_ = nullptr;
};

// An empty VARIANT (VT_EMPTY): "not given" for the scheduler's optional
// arguments.
VARIANT emptyVariant() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

// The outcome of `step` answering `hr`: nothing failed when it succeeded.
TaskOutcome at(TaskStep step, HRESULT hr) { return SUCCEEDED(hr) ? TaskOutcome{} : TaskOutcome{step, result(hr)}; }

// The component library for the lifetime of this object (when it started).
class ComSession {
 public:
  ComSession() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComSession() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComSession(const ComSession&) = delete;
  ComSession& operator=(const ComSession&) = delete;
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

// The connected task service and one of its folders.
struct Scheduler {
  ComPtr<ITaskService> service;
  ComPtr<ITaskFolder> folder;
};

HRESULT connect(std::string_view folderPath, Scheduler* s) {
  Bstr path(folderPath);
  if (!path) return E_OUTOFMEMORY;
  HRESULT hr =
      CoCreateInstance(kClsidTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, kIidTaskService, s->service.outVoid());
  if (SUCCEEDED(hr) && !s->service) hr = E_POINTER;
  if (SUCCEEDED(hr)) hr = s->service->Connect(emptyVariant(), emptyVariant(), emptyVariant(), emptyVariant());
  if (SUCCEEDED(hr)) hr = s->service->GetFolder(path.get(), s->folder.out());
  if (SUCCEEDED(hr) && !s->folder) hr = E_POINTER;
  return hr;
}

HRESULT setAuthor(ITaskDefinition* definition, std::string_view author) {
  Bstr text(author);
  if (!text) return E_OUTOFMEMORY;
  ComPtr<IRegistrationInfo> info;
  HRESULT hr = definition->get_RegistrationInfo(info.out());
  if (SUCCEEDED(hr)) hr = info->put_Author(text.get());
  return hr;
}

HRESULT setPrincipal(ITaskDefinition* definition, std::string_view id, bool highestRunLevel) {
  Bstr text(id);
  if (!text) return E_OUTOFMEMORY;
  ComPtr<IPrincipal> principal;
  HRESULT hr = definition->get_Principal(principal.out());
  if (SUCCEEDED(hr)) hr = principal->put_Id(text.get());
  if (SUCCEEDED(hr)) hr = principal->put_LogonType(TASK_LOGON_INTERACTIVE_TOKEN);
  if (SUCCEEDED(hr)) hr = principal->put_RunLevel(highestRunLevel ? TASK_RUNLEVEL_HIGHEST : TASK_RUNLEVEL_LUA);
  return hr;
}

HRESULT setStartWhenAvailable(ITaskDefinition* definition, bool value) {
  ComPtr<ITaskSettings> settings;
  HRESULT hr = definition->get_Settings(settings.out());
  if (SUCCEEDED(hr)) hr = settings->put_StartWhenAvailable(value ? VARIANT_TRUE : VARIANT_FALSE);
  return hr;
}

HRESULT addLogonTrigger(ITaskDefinition* definition, std::string_view id, std::string_view startBoundary,
                        std::string_view endBoundary) {
  Bstr idText(id), startText(startBoundary), endText(endBoundary);
  if (!idText || !startText || !endText) return E_OUTOFMEMORY;
  ComPtr<ITriggerCollection> triggers;
  ComPtr<ITrigger> trigger;
  ComPtr<ILogonTrigger> logon;
  HRESULT hr = definition->get_Triggers(triggers.out());
  if (SUCCEEDED(hr)) hr = triggers->Create(TASK_TRIGGER_LOGON, trigger.out());
  if (SUCCEEDED(hr)) hr = trigger->QueryInterface(kIidLogonTrigger, logon.outVoid());
  if (SUCCEEDED(hr)) hr = logon->put_Id(idText.get());
  if (SUCCEEDED(hr)) hr = logon->put_StartBoundary(startText.get());
  if (SUCCEEDED(hr) && !endBoundary.empty()) hr = logon->put_EndBoundary(endText.get());
  return hr;
}

HRESULT addExecAction(ITaskDefinition* definition, std::string_view path) {
  Bstr text(path);
  if (!text) return E_OUTOFMEMORY;
  ComPtr<IActionCollection> actions;
  ComPtr<IAction> action;
  ComPtr<IExecAction> exec;
  HRESULT hr = definition->get_Actions(actions.out());
  if (SUCCEEDED(hr)) hr = actions->Create(TASK_ACTION_EXEC, action.out());
  if (SUCCEEDED(hr)) hr = action->QueryInterface(kIidExecAction, exec.outVoid());
  if (SUCCEEDED(hr)) hr = exec->put_Path(text.get());
  return hr;
}

// No user, no password, an empty security descriptor; creates or updates.
HRESULT registerDefinition(ITaskFolder* folder, std::string_view name, ITaskDefinition* definition) {
  Bstr text(name);
  Bstr noSecurityDescriptor("");
  if (!text || !noSecurityDescriptor) return E_OUTOFMEMORY;
  // The descriptor stays owned by its Bstr: the variant only lends it.
  VARIANT sddl;
  VariantInit(&sddl);
  sddl.vt = VT_BSTR;
  sddl.bstrVal = noSecurityDescriptor.get();
  ComPtr<IRegisteredTask> registered;
  return folder->RegisterTaskDefinition(text.get(), definition, TASK_CREATE_OR_UPDATE, emptyVariant(),
                                        emptyVariant(), TASK_LOGON_INTERACTIVE_TOKEN, sddl, registered.out());
}

// The machine's Run key, through the 32-bit view like the rest of the
// registry here (the 32-bit build gets it by default and passes no flag for
// the older systems that do not know it).
constexpr char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
#if defined(_WIN64)
constexpr REGSAM kRunKeyView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kRunKeyView = 0;
#endif

HResult fromWin32(LONG e) { return e == ERROR_SUCCESS ? kSOk : result(HRESULT_FROM_WIN32(static_cast<DWORD>(e))); }

class Win32TaskScheduler final : public TaskScheduler {
 public:
  TaskOutcome registerLogonTask(const LogonTask& task) override {
    ComSession com;
    if (FAILED(com.result())) return at(TaskStep::Start, com.result());
    Scheduler s;
    HRESULT hr = connect(task.folder, &s);
    ComPtr<ITaskDefinition> definition;
    if (SUCCEEDED(hr)) hr = s.service->NewTask(0, definition.out());
    if (SUCCEEDED(hr) && !definition) hr = E_POINTER;
    if (FAILED(hr)) return at(TaskStep::Connect, hr);
    ITaskDefinition* d = definition.get();
    if (FAILED(hr = setAuthor(d, task.author))) return at(TaskStep::Author, hr);
    if (FAILED(hr = setPrincipal(d, task.principalId, task.highestRunLevel))) return at(TaskStep::Principal, hr);
    if (FAILED(hr = setStartWhenAvailable(d, task.startWhenAvailable))) return at(TaskStep::Settings, hr);
    if (FAILED(hr = addLogonTrigger(d, task.triggerId, task.triggerStart, task.triggerEnd))) {
      return at(TaskStep::Trigger, hr);
    }
    if (FAILED(hr = addExecAction(d, task.program))) return at(TaskStep::Action, hr);
    return at(TaskStep::Register, registerDefinition(s.folder.get(), task.name, d));
  }

  TaskOutcome removeLogonTask(std::string_view folder, std::string_view name) override {
    ComSession com;
    if (FAILED(com.result())) return at(TaskStep::Start, com.result());
    Scheduler s;
    HRESULT hr = connect(folder, &s);
    if (FAILED(hr)) return at(TaskStep::Connect, hr);
    Bstr text(name);
    if (!text) return at(TaskStep::Remove, E_OUTOFMEMORY);
    return at(TaskStep::Remove, s.folder->DeleteTask(text.get(), 0));
  }

  TaskOutcome setRunValue(std::string_view name, std::string_view commandLine) override {
    HKEY key = nullptr;
    LONG e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_WRITE | kRunKeyView, &key);
    if (e != ERROR_SUCCESS) return {TaskStep::RunKey, fromWin32(e)};
    const std::string value(commandLine);
    e = RegSetValueExA(key, std::string(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
    return e == ERROR_SUCCESS ? TaskOutcome{} : TaskOutcome{TaskStep::RunValue, fromWin32(e)};
  }

  TaskOutcome removeRunValue(std::string_view name) override {
    HKEY key = nullptr;
    LONG e = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_WRITE | kRunKeyView, &key);
    if (e != ERROR_SUCCESS) return {TaskStep::RunKey, fromWin32(e)};
    e = RegDeleteValueA(key, std::string(name).c_str());
    RegCloseKey(key);
    return e == ERROR_SUCCESS ? TaskOutcome{} : TaskOutcome{TaskStep::RunValue, fromWin32(e)};
  }
};

}  // namespace

std::unique_ptr<TaskScheduler> createTaskScheduler() { return std::make_unique<Win32TaskScheduler>(); }

}  // namespace kelva::platform::win32
