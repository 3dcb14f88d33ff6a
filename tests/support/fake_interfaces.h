// A stand-in for the host's network interfaces, for the broadcast worker's
// fallback address and the discovery responder: a list the test sets, failures
// on demand, and a count of the calls. Thread-safe, so a responder thread can
// read it while the test changes it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/net_interfaces.h"

namespace hav::testing {

// An IPv4 interface address from "a.b.c.d"; loopback as the address says.
inline InterfaceAddress V4(const std::string& dotted) { return MakeV4Address(*ParseDottedQuad(dotted)); }

class FakeInterfaces : public InterfaceSource {
 public:
  void Set(std::vector<NetInterface> list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }
  void FailList(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    list_error_ = std::move(error);
  }
  void FailLookup(const std::string& name, std::string error) {
    std::lock_guard lock(mu_);
    lookup_errors_[name] = std::move(error);
  }
  int list_calls() const {
    std::lock_guard lock(mu_);
    return list_calls_;
  }

  Result<std::vector<NetInterface>> List() override {
    std::lock_guard lock(mu_);
    ++list_calls_;
    if (list_error_) return Result<std::vector<NetInterface>>::Fail(*list_error_);
    return {list_, {}};
  }
  Result<std::vector<InterfaceAddress>> Addresses(const std::string& name) override {
    std::lock_guard lock(mu_);
    if (auto it = lookup_errors_.find(name); it != lookup_errors_.end()) {
      return Result<std::vector<InterfaceAddress>>::Fail(it->second);
    }
    for (const NetInterface& i : list_) {
      if (i.name == name) return {i.addresses, {}};
    }
    return Result<std::vector<InterfaceAddress>>::Fail("no such network interface: " + name);
  }

 private:
  mutable std::mutex mu_;
  std::vector<NetInterface> list_;
  std::optional<std::string> list_error_;
  std::map<std::string, std::string> lookup_errors_;
  int list_calls_ = 0;
};

}  // namespace hav::testing
