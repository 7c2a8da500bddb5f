/*
 * Keeps a service's identity fixed from construction and its address and location lists under one
 * mutex; the lists are copied out and replaced whole, so a caller can walk its copy while another
 * thread sets a new one.
 */
#include "platform/mdns/mdns.h"

namespace pivra::mdns {

Service::Service(std::string name, std::string type, std::string domain)
    : name_(std::move(name)), type_(withoutTrailingDot(std::move(type))), domain_(withoutTrailingDot(std::move(domain))) {}

bool Service::sameAs(const Service& other) const {
  return name_ == other.name_ && type_ == other.type_ && domain_ == other.domain_;
}

std::vector<Address> Service::addresses() const {
  std::lock_guard lock(mutex_);
  return addresses_;
}

void Service::setAddresses(std::vector<Address> addresses) {
  std::lock_guard lock(mutex_);
  addresses_ = std::move(addresses);
}

std::vector<Location> Service::locations() const {
  std::lock_guard lock(mutex_);
  return locations_;
}

void Service::setLocations(std::vector<Location> locations) {
  std::lock_guard lock(mutex_);
  locations_ = std::move(locations);
}

std::string withoutTrailingDot(std::string s) {
  // Takes off one dot at most, so "local.." becomes "local."; back() needs the empty check.
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace pivra::mdns
