/*
 * Counts property list reads and writes and can fail either one before it reaches the real
 * service. The lock covers just the counters and flags and is released before the real call, so a
 * long conversion does not block the setters or getters. Refused calls are counted too.
 */
#include "platform/plist/property_list_fake.h"

namespace kestrune {

bool FakePropertyListService::CFPropertyListCreateData(const Plist& list, std::string* xml) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++writes_;
    // The output is emptied, as the real writer does when it fails.
    if (fail_write_) {
      xml->clear();
      return false;
    }
  }
  return DefaultPropertyListService()->CFPropertyListCreateData(list, xml);
}

PlistRef FakePropertyListService::CFPropertyListCreateWithData(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++reads_;
    if (fail_read_) return nullptr;
  }
  return DefaultPropertyListService()->CFPropertyListCreateWithData(bytes);
}

void FakePropertyListService::set_fail_create_data(bool fail) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_write_ = fail;
}

void FakePropertyListService::set_fail_create_with_data(bool fail) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_read_ = fail;
}

int FakePropertyListService::create_data_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

int FakePropertyListService::create_with_data_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

}  // namespace kestrune
