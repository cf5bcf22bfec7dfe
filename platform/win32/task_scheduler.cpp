// Logon tasks through the Task Scheduler 2.0 objects (Vista and later; the
// caller checks the system first). Only ole32/oleaut32 functions are
// imported, so the program still loads on older systems.
//
// Narrow text is in the system code page, like everywhere in this backend
// (the dispatcher's path reaches us from the ANSI command line); the
// scheduler takes UTF-16.
//
// Every object handed out holds its interface until it is destroyed: destroy
// them all before uninitialize().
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

class Win32TaskDefinition final : public TaskDefinition {
 public:
  explicit Win32TaskDefinition(ITaskDefinition* definition) : definition_(definition) {}

  ITaskDefinition* get() const { return definition_.get(); }

  HResult setAuthor(std::string_view author) override {
    Bstr text(author);
    if (!text) return result(E_OUTOFMEMORY);
    ComPtr<IRegistrationInfo> info;
    HRESULT hr = definition_->get_RegistrationInfo(info.out());
    if (SUCCEEDED(hr)) hr = info->put_Author(text.get());
    return result(hr);
  }

  HResult setPrincipal(std::string_view id, int logonType, int runLevel) override {
    Bstr text(id);
    if (!text) return result(E_OUTOFMEMORY);
    ComPtr<IPrincipal> principal;
    HRESULT hr = definition_->get_Principal(principal.out());
    if (SUCCEEDED(hr)) hr = principal->put_Id(text.get());
    if (SUCCEEDED(hr)) hr = principal->put_LogonType(static_cast<TASK_LOGON_TYPE>(logonType));
    if (SUCCEEDED(hr)) hr = principal->put_RunLevel(static_cast<TASK_RUNLEVEL_TYPE>(runLevel));
    return result(hr);
  }

  HResult setStartWhenAvailable(bool value) override {
    ComPtr<ITaskSettings> settings;
    HRESULT hr = definition_->get_Settings(settings.out());
    if (SUCCEEDED(hr)) hr = settings->put_StartWhenAvailable(value ? VARIANT_TRUE : VARIANT_FALSE);
    return result(hr);
  }

  HResult addLogonTrigger(std::string_view id, std::string_view startBoundary,
                          std::string_view endBoundary) override {
    Bstr idText(id), startText(startBoundary), endText(endBoundary);
    if (!idText || !startText || !endText) return result(E_OUTOFMEMORY);
    ComPtr<ITriggerCollection> triggers;
    ComPtr<ITrigger> trigger;
    ComPtr<ILogonTrigger> logon;
    HRESULT hr = definition_->get_Triggers(triggers.out());
    if (SUCCEEDED(hr)) hr = triggers->Create(TASK_TRIGGER_LOGON, trigger.out());
    if (SUCCEEDED(hr)) hr = trigger->QueryInterface(kIidLogonTrigger, logon.outVoid());
    if (SUCCEEDED(hr)) hr = logon->put_Id(idText.get());
    if (SUCCEEDED(hr)) hr = logon->put_StartBoundary(startText.get());
    if (SUCCEEDED(hr) && !endBoundary.empty()) hr = logon->put_EndBoundary(endText.get());
    return result(hr);
  }

  HResult addExecAction(std::string_view path) override {
    Bstr text(path);
    if (!text) return result(E_OUTOFMEMORY);
    ComPtr<IActionCollection> actions;
    ComPtr<IAction> action;
    ComPtr<IExecAction> exec;
    HRESULT hr = definition_->get_Actions(actions.out());
    if (SUCCEEDED(hr)) hr = actions->Create(TASK_ACTION_EXEC, action.out());
    if (SUCCEEDED(hr)) hr = action->QueryInterface(kIidExecAction, exec.outVoid());
    if (SUCCEEDED(hr)) hr = exec->put_Path(text.get());
    return result(hr);
  }

 private:
  ComPtr<ITaskDefinition> definition_;
};

class Win32TaskFolder final : public TaskFolder {
 public:
  explicit Win32TaskFolder(ITaskFolder* folder) : folder_(folder) {}

  HResult deleteTask(std::string_view name) override {
    Bstr text(name);
    if (!text) return result(E_OUTOFMEMORY);
    return result(folder_->DeleteTask(text.get(), 0));
  }

  HResult registerTask(std::string_view name, TaskDefinition& definition, int createFlags,
                       int logonType) override {
    // Only a definition this backend made has a scheduler object behind it.
    auto* own = dynamic_cast<Win32TaskDefinition*>(&definition);
    if (own == nullptr) return result(E_INVALIDARG);
    Bstr text(name);
    Bstr noSecurityDescriptor("");
    if (!text || !noSecurityDescriptor) return result(E_OUTOFMEMORY);
    // The descriptor stays owned by its Bstr: the variant only lends it.
    VARIANT sddl;
    VariantInit(&sddl);
    sddl.vt = VT_BSTR;
    sddl.bstrVal = noSecurityDescriptor.get();
    ComPtr<IRegisteredTask> registered;
    const HRESULT hr =
        folder_->RegisterTaskDefinition(text.get(), own->get(), createFlags, emptyVariant(), emptyVariant(),
                                        static_cast<TASK_LOGON_TYPE>(logonType), sddl, registered.out());
    return result(hr);
  }

 private:
  ComPtr<ITaskFolder> folder_;
};

class Win32TaskService final : public TaskService {
 public:
  explicit Win32TaskService(ITaskService* service) : service_(service) {}

  HResult connect() override {
    return result(service_->Connect(emptyVariant(), emptyVariant(), emptyVariant(), emptyVariant()));
  }

  std::unique_ptr<TaskFolder> folder(std::string_view path, HResult* answer) override {
    Bstr text(path);
    HRESULT hr = E_OUTOFMEMORY;
    ComPtr<ITaskFolder> folder;
    if (text) hr = service_->GetFolder(text.get(), folder.out());
    if (SUCCEEDED(hr) && !folder) hr = E_POINTER;
    if (answer != nullptr) *answer = result(hr);
    if (FAILED(hr)) return nullptr;
    return std::make_unique<Win32TaskFolder>(folder.release());
  }

  std::unique_ptr<TaskDefinition> newTask(HResult* answer) override {
    ComPtr<ITaskDefinition> definition;
    HRESULT hr = service_->NewTask(0, definition.out());
    if (SUCCEEDED(hr) && !definition) hr = E_POINTER;
    if (answer != nullptr) *answer = result(hr);
    if (FAILED(hr)) return nullptr;
    return std::make_unique<Win32TaskDefinition>(definition.release());
  }

 private:
  ComPtr<ITaskService> service_;
};

class Win32TaskScheduler final : public TaskScheduler {
 public:
  HResult initialize() override { return result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }

  void uninitialize() override { CoUninitialize(); }

  std::unique_ptr<TaskService> createService(HResult* answer) override {
    ComPtr<ITaskService> service;
    HRESULT hr =
        CoCreateInstance(kClsidTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, kIidTaskService, service.outVoid());
    if (SUCCEEDED(hr) && !service) hr = E_POINTER;
    if (answer != nullptr) *answer = result(hr);
    if (FAILED(hr)) return nullptr;
    return std::make_unique<Win32TaskService>(service.release());
  }
};

}  // namespace

std::unique_ptr<TaskScheduler> createTaskScheduler() { return std::make_unique<Win32TaskScheduler>(); }

}  // namespace kelva::platform::win32
