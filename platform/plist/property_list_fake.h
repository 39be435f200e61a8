// The fake of property_list.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_PLIST_PROPERTY_LIST_FAKE_H_
#define KESTRUNE_PLATFORM_PLIST_PROPERTY_LIST_FAKE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/plist/property_list.h"

namespace kestrune {

// Passes calls to the real service, counts them and can fail either one.
class FakePropertyListService : public PropertyListService {
 public:
  bool CFPropertyListCreateData(const Plist& list, std::string* xml) override;
  PlistRef CFPropertyListCreateWithData(std::string_view bytes) override;

  void set_fail_create_data(bool fail);
  void set_fail_create_with_data(bool fail);
  int create_data_calls() const;
  int create_with_data_calls() const;

 private:
  mutable std::mutex mu_;
  bool fail_write_ = false;
  bool fail_read_ = false;
  int writes_ = 0;
  int reads_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PLIST_PROPERTY_LIST_FAKE_H_
