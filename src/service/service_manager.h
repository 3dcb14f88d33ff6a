// Registration of the service with the host's service system (systemd, or a
// SysV init script where systemd is absent) and the run loop that blocks until
// SIGINT/SIGTERM. The root directory and the commands the installer runs are
// injectable so tests never touch the machine's own service system.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/status.h"

namespace hav {

struct ServiceDescription {
  std::string name = "HavrolinCOM";
  std::string display_name = "HavrolinComm";
  std::string description = "Havrolin后台通讯服务";
};

enum class ServiceSystem { kSystemd, kSysV };

// Runs one command (argv form, no shell); an error when it cannot run or fails.
using CommandRunner = std::function<Status(const std::vector<std::string>&)>;
Status RunCommand(const std::vector<std::string>& argv);

class ServiceManager {
 public:
  // `root` prefixes every path the installer reads or writes ("" for "/").
  ServiceManager(ServiceDescription desc, std::string executable, std::string root = "",
                 CommandRunner run = RunCommand);

  // The host's service system; an error when it has none that is supported.
  Result<ServiceSystem> Detect() const;
  Status Install() const;
  Status Remove() const;

  // Texts of the files the installer writes (exposed for tests).
  std::string SystemdUnit() const;
  std::string SysVScript() const;
  std::string UnitPath() const;
  std::string InitScriptPath() const;
  // The unit of the havrolincom Debian package when it is installed, else "".
  // Install refuses while it exists: the package already runs the service,
  // and a second copy would fight it for the serial port.
  std::string PackagedUnitPath() const;

 private:
  Status InstallSystemd() const;
  Status InstallSysV() const;
  Status RemoveSystemd() const;
  Status RemoveSysV() const;

  ServiceDescription desc_;
  std::string exe_;
  std::string root_;
  CommandRunner run_;
};

}  // namespace hav
