// Child processes on Windows. The service's pipe ends are overlapped named-pipe ends (anonymous
// pipes cannot join Asio's completion port under wine); the child's ends are plain inheritable
// handles, and STARTUPINFOEX's handle list passes exactly those (plus stderr) to the child, so
// no socket of the service (Asio's are inheritable) keeps a port bound in the child.
#include "mcp-http-bridge/platform/process.hpp"

#include <windows.h>

#include <atomic>
#include <boost/asio/windows/object_handle.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "mcp-http-bridge/platform/os_error.hpp"

namespace mcpbridge::platform {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::wstring envVar(const wchar_t* name) {
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, v.data(), n);
  v.resize(got);
  return v;
}

bool isFile(const std::wstring& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The items of a ';'-separated list such as PATH, each without the quotes that may surround it.
std::vector<std::wstring> splitList(const std::wstring& list) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = list.find(L';', start);
    std::wstring item = list.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') item = item.substr(1, item.size() - 2);
    if (!item.empty()) out.push_back(std::move(item));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return out;
}

// The name itself when it is a file, else the name plus the first PATHEXT extension that is.
bool resolveWithExtensions(const std::wstring& base, std::wstring& found) {
  if (isFile(base)) {
    found = base;
    return true;
  }
  std::wstring exts = envVar(L"PATHEXT");
  if (exts.empty()) exts = L".COM;.EXE;.BAT;.CMD";
  for (const auto& ext : splitList(exts)) {
    if (isFile(base + ext)) {
      found = base + ext;
      return true;
    }
  }
  return false;
}

// A name without any directory part is searched on PATH only, never in the working directory.
bool resolveExecutable(const std::wstring& path, std::wstring& found) {
  if (path.find_first_of(L"\\/:") != std::wstring::npos) return resolveWithExtensions(path, found);
  for (const auto& dir : splitList(envVar(L"PATH"))) {
    std::wstring base = dir;
    if (base.back() != L'\\' && base.back() != L'/') base.push_back(L'\\');
    if (resolveWithExtensions(base + path, found)) return true;
  }
  return false;
}

// Quotes argv[0] the way the C runtime splits a command line.
std::wstring quoteArg(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

Error launchError(const std::string& path, DWORD code) {
  return Error("exec " + path + ": " + detail::systemErrorText(code));
}

// The job of the Owned child launched last, for killDescendants (the service launches one).
std::atomic<HANDLE> ownedJob{nullptr};

// A job that ends every process in it when its last handle closes, so the tree also ends with
// this process, however it ends.
HANDLE createTreeJob() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

// Processes of the job that still run; 0 when it cannot be asked.
DWORD activeProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
  return info.ActiveProcesses;
}

}  // namespace

Status adoptOrphans(const boost::asio::any_io_executor&) { return std::nullopt; }

void reapOrphans(long) {}

void killDescendants() {
  if (HANDLE job = ownedJob.load()) ::TerminateJobObject(job, 1);
}

Expected<Pipe> createPipe(PipeDirection direction) {
  static std::atomic<unsigned long> serial{0};
  // Unique per process and call; the tick count makes the name harder to guess for another
  // process that might try to connect first (FILE_FLAG_FIRST_PIPE_INSTANCE and a single
  // instance keep it from taking our place).
  const std::wstring name = L"\\\\.\\pipe\\mhb-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  const bool toChild = direction == PipeDirection::ToChild;
  HANDLE parent = ::CreateNamedPipeW(
      name.c_str(), (toChild ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      static_cast<DWORD>(kPipeBufferSize), static_cast<DWORD>(kPipeBufferSize), 0, nullptr);
  if (parent == INVALID_HANDLE_VALUE) return Error("pipe: " + detail::systemErrorText(::GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // The reading child may also set the pipe's mode (SetNamedPipeHandleState), as runtimes do.
  HANDLE child = ::CreateFileW(name.c_str(), toChild ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE, 0, &sa,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (child == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(parent);
    return Error("pipe: " + detail::systemErrorText(err));
  }
  return Pipe{parent, child};
}

void closeHandle(NativeHandle h) noexcept {
  if (h != kNoHandle && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

void ignoreBrokenPipeSignal() {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      launched_(std::exchange(other.launched_, false)),
      released_(std::exchange(other.released_, false)),
      process_(std::exchange(other.process_, nullptr)),
      tree_(other.tree_),
      job_(std::exchange(other.job_, nullptr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (process_ != nullptr) ::CloseHandle(process_);
    pid_ = std::exchange(other.pid_, 0);
    launched_ = std::exchange(other.launched_, false);
    released_ = std::exchange(other.released_, false);
    process_ = std::exchange(other.process_, nullptr);
    if (job_ != nullptr) ::CloseHandle(job_);
    tree_ = other.tree_;
    job_ = std::exchange(other.job_, nullptr);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (process_ != nullptr) ::CloseHandle(process_);
  // Closing the job's last handle ends what is left of the tree.
  if (job_ != nullptr) {
    HANDLE expected = job_;
    ownedJob.compare_exchange_strong(expected, nullptr);
    ::CloseHandle(job_);
  }
}

Expected<ChildProcess> ChildProcess::launch(const std::string& path, NativeHandle childStdin,
                                            NativeHandle childStdout, ChildTree tree) {
  const std::wstring wpath = widen(path);
  std::wstring exe;
  if (!resolveExecutable(wpath, exe)) {
    const DWORD a = ::GetFileAttributesW(wpath.c_str());
    return launchError(path, a != INVALID_FILE_ATTRIBUTES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
  }

  // The handle list takes only inheritable handles: give the child its own copy of our stderr.
  HANDLE err = nullptr;
  HANDLE ourErr = ::GetStdHandle(STD_ERROR_HANDLE);
  if (ourErr != nullptr && ourErr != INVALID_HANDLE_VALUE) {
    if (!::DuplicateHandle(::GetCurrentProcess(), ourErr, ::GetCurrentProcess(), &err, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
      err = nullptr;
    }
  }
  std::vector<HANDLE> inherit{childStdin, childStdout};
  if (err != nullptr) inherit.push_back(err);

  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    const DWORD code = ::GetLastError();
    if (err != nullptr) ::CloseHandle(err);
    return launchError(path, code);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childStdin;
  si.StartupInfo.hStdOutput = childStdout;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;

  // An Owned child starts suspended, joins its job before it runs a single instruction (so all it
  // starts is in the job too), and leads a console process group of its own, which Ctrl+C does
  // not reach.
  HANDLE job = nullptr;
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (tree == ChildTree::Owned) {
    job = createTreeJob();
    if (job == nullptr) {
      const DWORD code = ::GetLastError();
      ::DeleteProcThreadAttributeList(attrs);
      if (err != nullptr) ::CloseHandle(err);
      return launchError(path, code);
    }
    flags |= CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
  }

  std::wstring cmdline = quoteArg(wpath);
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                   &si.StartupInfo, &pi);
  DWORD code = ok ? 0 : ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (err != nullptr) ::CloseHandle(err);
  if (ok && job != nullptr) {
    if (!::AssignProcessToJobObject(job, pi.hProcess)) {
      code = ::GetLastError();
      ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, INFINITE);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(pi.hThread);
      ::CloseHandle(job);
      return launchError(path, code);
    }
    ::ResumeThread(pi.hThread);
  }
  if (!ok) {
    if (job != nullptr) ::CloseHandle(job);
    return launchError(path, code);
  }
  ::CloseHandle(pi.hThread);

  ChildProcess child;
  child.pid_ = static_cast<long>(pi.dwProcessId);
  child.launched_ = true;
  child.process_ = pi.hProcess;
  child.tree_ = tree;
  child.job_ = job;
  if (job != nullptr) ownedJob.store(job);
  return child;
}

Status ChildProcess::kill() {
  if (!launched_) return Error("process not launched");
  if (released_) return Error("process already released");
  // The open process handle pins the process object, so a reused id is never hit.
  if (!::TerminateProcess(process_, 1)) {
    const DWORD code = ::GetLastError();
    // ERROR_ACCESS_DENIED is what an already-ended process answers.
    DWORD exitCode = 0;
    if (code == ERROR_ACCESS_DENIED && ::GetExitCodeProcess(process_, &exitCode) && exitCode != STILL_ACTIVE) {
      return std::nullopt;
    }
    return Error("kill: " + detail::systemErrorText(code));
  }
  return std::nullopt;
}

void ChildProcess::wait() {
  if (!launched_ || released_) return;
  ::WaitForSingleObject(process_, INFINITE);
  ::CloseHandle(process_);
  process_ = nullptr;
  released_ = true;
}

bool ChildProcess::waitForEnd(std::chrono::milliseconds timeout) {
  if (!launched_ || released_) return true;
  return ::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

bool ChildProcess::waitForTreeEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!waitForEnd(timeout)) return false;
  if (job_ == nullptr) return true;
  while (activeProcesses(job_) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::Sleep(10);
  }
  return true;
}

void ChildProcess::terminateTree() {
  // The nearest thing to SIGTERM for a console program: Ctrl+Break to the child's process group
  // (Ctrl+C is disabled in a new group). A program without a console ignores it.
  if (launched_ && !released_ && tree_ == ChildTree::Owned) {
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
  }
}

void ChildProcess::killTree() {
  if (job_ != nullptr) ::TerminateJobObject(job_, 1);
  if (launched_ && !released_) (void)kill();
}

Expected<std::shared_ptr<void>> ChildProcess::watchExit(const boost::asio::any_io_executor& executor,
                                                        std::function<void()> onExit) const {
  if (!launched_ || released_ || process_ == nullptr) return Error("process not launched");
  // A copy of its own, so that wait() closing the process handle cannot pull it from under the watch.
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), process_, ::GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0)) {
    return Error("DuplicateHandle: " + detail::systemErrorText(::GetLastError()));
  }
  auto watch = std::make_shared<boost::asio::windows::object_handle>(executor, copy);
  watch->async_wait([onExit = std::move(onExit)](const boost::system::error_code& ec) {
    if (ec != boost::asio::error::operation_aborted) onExit();
  });
  return std::shared_ptr<void>(std::move(watch));
}

}  // namespace mcpbridge::platform
