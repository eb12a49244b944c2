#pragma once

#include <string>
#include <vector>

namespace quorvel {

// Installs and removes a service as a systemd unit: a unit file "<escaped name>.service" in a
// unit directory (normally /etc/systemd/system), enabled for multi-user.target the way
// `systemctl enable` does it, by a link in multi-user.target.wants. The unit is Type=notify,
// runs the binary, restarts it on failure and carries the description. It runs the service
// sandboxed: as a user of its own made at start (DynamicUser=), with no capabilities, a
// read-only system, no home folders, devices or other namespaces, and Internet and local
// sockets only; what it may write is its state folders under /var/lib (StateDirectory=),
// which systemd creates with the right owner. A binary that lies under /home, /root or
// /run/user sees its own folder, read-only, in otherwise empty home folders, so that the unit
// starts wherever the binary lies.
//
// Not thread-safe; installation is a one-off act of the process.
class SystemdUnit {
 public:
  // What installation needs from the service manager of the machine.
  class IManager {
   public:
    virtual ~IManager() = default;
    // Whether systemd is the running init, so that it must be told of changed units.
    virtual bool IsRunning() = 0;
    // Makes systemd read its units again (systemctl daemon-reload).
    virtual void Reload() = 0;
  };

  // The machine's own systemd.
  class SystemManager : public IManager {
   public:
    bool IsRunning() override;
    void Reload() override;
  };

  static constexpr char kSystemUnitDirectory[] = "/etc/systemd/system";

  // The manager must outlive the unit object.
  SystemdUnit(std::string unitDirectory, IManager& manager);

  // Writes and enables the unit, then reloads the manager if it runs. False when the unit
  // exists already, a name or text cannot go into a unit file, or the unit cannot be written
  // or enabled; nothing is left behind then. The binary path may come in double quotes.
  // stateDirectories are folder names under /var/lib the service may write.
  bool Install(const std::string& binaryPath, const std::string& serviceName,
               const std::string& displayName, const std::string& description,
               const std::vector<std::string>& stateDirectories = {});
  // Disables and removes the unit, then reloads the manager if it runs. A running service is
  // not stopped. False when the unit is not installed or cannot be removed.
  bool Uninstall(const std::string& serviceName);
  // After a failed Install or Uninstall: one line a person can act on, e.g.
  // "the unit /etc/systemd/system/x.service exists already"; empty after a success.
  const std::string& problem() const { return problem_; }

  // The unit name for a service name, escaped as systemd escapes names
  // ("Vantrose Directory Service" -> "Vantrose\x20Directory\x20Service.service");
  // empty when the name is empty or too long for a unit name.
  static std::string UnitName(const std::string& serviceName);
  // The unit file's text; empty when a value cannot be written into a unit file safely
  // (a state folder must be a plain name: letters, digits, ".", "_", "-").
  // The description is shown by systemd as the service's name; the display name stands in
  // when the description is empty.
  static std::string UnitText(const std::string& binaryPath, const std::string& displayName,
                              const std::string& description,
                              const std::vector<std::string>& stateDirectories = {});

 private:
  bool WriteNew(const std::string& path, const std::string& text);
  bool Fail(std::string problem);
  std::string WantsFolder() const;

  const std::string unitDirectory_;
  IManager& manager_;
  std::string problem_;
};

// Installs or removes the service's unit in the given unit directory, telling the running
// systemd. Success or failure, and on failure the reason in *problem when it is given.
bool InstallService(const std::string& binaryPath, const std::string& serviceName,
                    const std::string& displayName, const std::string& description,
                    const std::string& unitDirectory = SystemdUnit::kSystemUnitDirectory,
                    const std::vector<std::string>& stateDirectories = {},
                    std::string* problem = nullptr);
bool UninstallService(const std::string& serviceName,
                      const std::string& unitDirectory = SystemdUnit::kSystemUnitDirectory,
                      std::string* problem = nullptr);

}  // namespace quorvel
