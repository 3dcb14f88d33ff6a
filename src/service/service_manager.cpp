/*
 * Registers the program as a boot service. Install refuses when a packaged unit file is present.
 * It then detects systemd by its runtime directory, or else SysV by /etc/init.d, writes a
 * generated unit or init script under the injectable root, and runs the enable command through the
 * injectable runner. Remove detects the system the same way, undoes the registration and deletes
 * the file. The unit and script texts are built from the service description and the executable
 * path, escaped for systemd or for the shell.
 */
#include "service/service_manager.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "util/file_checks.h"

extern char** environ;

namespace hav {

// Runs argv[0] from PATH with the current environment, without a shell, and waits for it. A
// nonzero exit fails, and so does a death by signal, which is reported with status -1.
Status RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The char* array borrows argv's strings, so argv must stay unchanged until the spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns its error number instead of setting errno, so rc itself becomes the
  // message.
  if (rc != 0) return Status::Error(fmt::format("{}: {}", argv[0], Status::FromErrno(rc).message()));
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return Status::FromErrno(errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Status::Error(fmt::format("\"{}\" failed with exit status {}", fmt::join(argv, " "),
                                     WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return {};
}

ServiceManager::ServiceManager(ServiceDescription desc, std::string executable, std::string root, CommandRunner run)
    : desc_(std::move(desc)), exe_(std::move(executable)), root_(std::move(root)), run_(std::move(run)) {}

Result<ServiceSystem> ServiceManager::Detect() const {
  // The same test systemd's own tools use: the runtime directory exists only
  // when systemd is the running init system.
  if (IsDirectory(root_ + "/run/systemd/system")) return {ServiceSystem::kSystemd, {}};
  // SysV is chosen only when systemd's runtime directory is absent, even if /etc/init.d exists
  // too.
  if (IsDirectory(root_ + "/etc/init.d")) return {ServiceSystem::kSysV, {}};
  return Result<ServiceSystem>::Fail("unsupported system: no systemd and no SysV init directory");
}

std::string ServiceManager::UnitPath() const { return root_ + "/etc/systemd/system/" + desc_.name + ".service"; }
std::string ServiceManager::InitScriptPath() const { return root_ + "/etc/init.d/" + desc_.name; }

std::string ServiceManager::PackagedUnitPath() const {
  // Both usual unit directories are tried in order under root, and the first existing file wins.
  for (const char* dir : {"/lib/systemd/system/", "/usr/lib/systemd/system/"}) {
    const std::string path = root_ + dir + "havrolincom.service";
    if (PathExists(path)) return path;
  }
  return "";
}

namespace {

// systemd refuses an executable path with quotes, a backslash or control
// characters, however it is written.
bool SystemdAcceptsPath(std::string_view path) {
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // Rejects every byte below 0x20, DEL, both quote kinds and the backslash; blanks and non-ASCII
    // bytes pass.
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

// The first word of ExecStart=: in double quotes so that blanks stay in the
// path, with '%' doubled because specifiers are expanded inside quotes too.
std::string SystemdExecPath(std::string_view path) {
  std::string out = "\"";
  // For example, /opt/a b/x%1 becomes "/opt/a b/x%%1".
  for (char c : path) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out + "\"";
}

// A path setting such as ConditionFileIsExecutable= takes the whole value,
// blanks included, without quotes; only specifiers are expanded.
std::string SystemdPathValue(std::string_view path) {
  std::string out;
  // Same doubling as SystemdExecPath, without the quotes: /opt/a%b gives /opt/a%%b.
  for (char c : path) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

// A word inside double quotes of a POSIX shell: $, `, " and \ escaped.
std::string ShellDoubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Inside double quotes only these four keep a special meaning; for example, a$b becomes
    // "a\$b".
    if (c == '$' || c == '`' || c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string ServiceManager::SystemdUnit() const {
  // With Type=notify, systemd waits for the READY notice before it treats the service as started.
  // Restart=always with RestartSec=5 restarts it five seconds after any exit.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "ConditionFileIsExecutable={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      desc_.description, SystemdPathValue(exe_), SystemdExecPath(exe_));
}

std::string ServiceManager::SysVScript() const {
  // Doubled braces are literal braces for fmt, and {0} is used twice for the name. The script
  // starts the program in the background and keeps its pid under /var/run; status exits 3 when the
  // program is not running.
  return fmt::format(
      "#!/bin/sh\n"
      "### BEGIN INIT INFO\n"
      "# Provides:          {0}\n"
      "# Required-Start:    $local_fs $network $remote_fs $syslog\n"
      "# Required-Stop:     $local_fs $network $remote_fs $syslog\n"
      "# Default-Start:     2 3 4 5\n"
      "# Default-Stop:      0 1 6\n"
      "# Short-Description: {1}\n"
      "# Description:       {2}\n"
      "### END INIT INFO\n"
      "\n"
      "cmd={3}\n"
      "name={0}\n"
      "pid_file=\"/var/run/$name.pid\"\n"
      "stdout_log=\"/var/log/$name.log\"\n"
      "stderr_log=\"/var/log/$name.err\"\n"
      "\n"
      "is_running() {{ [ -f \"$pid_file\" ] && kill -0 \"$(cat \"$pid_file\")\" 2>/dev/null; }}\n"
      "\n"
      "case \"$1\" in\n"
      "  start)\n"
      "    if is_running; then echo \"$name already running\"; exit 0; fi\n"
      "    \"$cmd\" >>\"$stdout_log\" 2>>\"$stderr_log\" &\n"
      "    echo $! >\"$pid_file\"\n"
      "    ;;\n"
      "  stop)\n"
      "    if is_running; then kill \"$(cat \"$pid_file\")\"; fi\n"
      "    rm -f \"$pid_file\"\n"
      "    ;;\n"
      "  restart)\n"
      "    \"$0\" stop; sleep 2; \"$0\" start\n"
      "    ;;\n"
      "  status)\n"
      "    if is_running; then echo \"$name is running\"; else echo \"$name is stopped\"; exit 3; fi\n"
      "    ;;\n"
      "  *)\n"
      "    echo \"Usage: $0 {{start|stop|restart|status}}\"; exit 1\n"
      "    ;;\n"
      "esac\n"
      "exit 0\n",
      desc_.name, desc_.display_name, desc_.description, ShellDoubleQuoted(exe_));
}

namespace {
Status WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  MakeDirectories(ParentDirectory(path));  // a failed creation shows in the open below
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return Status::Error(fmt::format("open {}: {}", path, Status::FromErrno(errno).message()));
  f << text;
  f.close();
  // Checking after close also catches a write that failed only when the buffer was flushed.
  if (!f) return Status::Error(fmt::format("write {}: failed", path));
  // The mode is set after writing, so the unit gets 0644 and the init script 0755 whatever the
  // umask gave.
  if (::chmod(path.c_str(), mode) != 0) return Status::FromErrno(errno);
  return {};
}
}  // namespace

Status ServiceManager::Install() const {
  // This runs before detection, so install is refused while the packaged unit exists, even on an
  // unsupported host.
  if (std::string packaged = PackagedUnitPath(); !packaged.empty()) {
    return Status::Error("the havrolincom package already runs this service (" + packaged +
                         "): use \"systemctl start havrolincom\", or purge the package before installing by hand");
  }
  auto sys = Detect();
  if (!sys.ok()) return sys.status;
  return sys.value() == ServiceSystem::kSystemd ? InstallSystemd() : InstallSysV();
}

Status ServiceManager::Remove() const {
  auto sys = Detect();
  if (!sys.ok()) return sys.status;
  return sys.value() == ServiceSystem::kSystemd ? RemoveSystemd() : RemoveSysV();
}

Status ServiceManager::InstallSystemd() const {
  std::string path = UnitPath();
  // An existing unit is never overwritten; it has to be removed first.
  if (PathExists(path)) return Status::Error("Init already exists: " + path);
  if (!SystemdAcceptsPath(exe_)) {
    return Status::Error("systemd does not accept quotes, backslashes or control characters in the executable path: " +
                         exe_);
  }
  // The steps stop at the first failure, so a failed daemon-reload leaves the unit written but not
  // enabled.
  if (auto s = WriteFile(path, SystemdUnit(), 0644); !s.ok()) return s;
  if (auto s = run_({"systemctl", "daemon-reload"}); !s.ok()) return s;
  return run_({"systemctl", "enable", desc_.name + ".service"});
}

Status ServiceManager::RemoveSystemd() const {
  std::string path = UnitPath();
  if (!PathExists(path)) return Status::Error("Failed to find service file: " + path);
  // The unit is disabled before the file is deleted, while systemd still knows it; a failed
  // disable leaves the file in place.
  if (auto s = run_({"systemctl", "disable", desc_.name + ".service"}); !s.ok()) return s;
  if (Status st = RemoveFile(path); !st.ok()) return Status::Error("remove " + st.message());
  return run_({"systemctl", "daemon-reload"});
}

Status ServiceManager::InstallSysV() const {
  std::string path = InitScriptPath();
  if (PathExists(path)) return Status::Error("Init already exists: " + path);
  if (auto s = WriteFile(path, SysVScript(), 0755); !s.ok()) return s;
  return run_({"update-rc.d", desc_.name, "defaults"});
}

Status ServiceManager::RemoveSysV() const {
  std::string path = InitScriptPath();
  if (!PathExists(path)) return Status::Error("Failed to find service file: " + path);
  if (Status st = RemoveFile(path); !st.ok()) return Status::Error("remove " + st.message());
  // The script is deleted before its runlevel links are removed.
  return run_({"update-rc.d", "-f", desc_.name, "remove"});
}

}  // namespace hav
