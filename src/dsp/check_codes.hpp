// One family of check codes ("biquad.", "resample.", ...): a refusal is a
// one-byte index into three parallel tables of dotted names, English and
// Japanese messages, which the daemon publishes in its error catalogue.
// The type lives in policy so that the runtime's "arm." family shares it.
#pragma once

#include "policy/codes.hpp"

namespace mirel::dsp {

using policy::CheckCodeFamily;

}  // namespace mirel::dsp
