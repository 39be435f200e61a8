// The stand-in's own state as a target of LoadConfFile (config/conf_target.h),
// so that the filter starts with the rules of /etc/kestrune.conf.
#ifndef KESTRUNE_KEXT_STANDIN_CONF_STATE_TARGET_H_
#define KESTRUNE_KEXT_STANDIN_CONF_STATE_TARGET_H_

#include <memory>

#include "config/conf_target.h"
#include "kext_standin/filter_state.h"

namespace kestrune {

// A target that changes `state` (borrowed; it must outlive the target) with
// the same records that a client would send, each checked by
// FilterState::Set as the control checks a client's request. Never fails to
// be made. Used from the thread that owns the state.
std::unique_ptr<ConfTarget> NewFilterStateConfTarget(FilterState* state);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_CONF_STATE_TARGET_H_
