// The Host names an application answers, shared by every server that runs it. Each application has one list,
// made from its options' trusted_hosts and checked by its pipeline on every request. A server may add names
// while requests run (the desktop edition's local-network listener adds those its paired devices reach it
// by); names are never removed. An empty list accepts every Host, and stays so: adding to it would shut
// every other name out.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

namespace qn::http {

class WebApp;

class TrustedHosts {
 public:
  explicit TrustedHosts(std::vector<std::string> names) : names_(std::move(names)) {}
  // Case-insensitive; ".example.org" admits the domain and its subdomains.
  bool allows(const std::string& host) const;
  bool empty() const;
  std::size_t size() const;
  // False when present already, or when the list is empty.
  bool add(const std::string& host);
  std::vector<std::string> names() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::string> names_;
};

// The list of an application, alive as long as the application.
TrustedHosts& trusted_hosts(const WebApp& app);

}  // namespace qn::http
