// Coefficients of biquads and DC blockers for the rate a graph is run at.
// At the two internal rates of the 44.1 and 48 kHz families they are the
// sets resolution designed and tested. At any other rate (the 32 kHz
// family's 512000, or a rate a simulation is asked for) a set is designed
// and checked for that rate with the same checks, so a filter never runs
// moved in frequency; a set that fails there is refused. Instantiation and
// level matching share these, so both see the same filter.
#pragma once

#include <cstdint>

#include "daemon/proto/rpc.hpp"
#include "daemon/graph/resolve.hpp"
#include "policy/result.hpp"
#include "rt/prim/svf.hpp"

namespace mirel::daemon::graph {

// The biquad's coefficient set at `rate`. A failed check is invalid_params
// with the rejection {reject_code: the check's code name, detail: "<English
// message> (<rate> Hz)"}, the form resolution uses.
Result<rt::prim::BiquadCoeffs, proto::RpcError> biquad_coeffs_for(const ResolvedNode::Biquad& b,
                                                                   std::uint32_t rate);

// The DC blocker's g at `rate`; "onepole.unstable" in the same form when g
// is not positive and finite there.
Result<double, proto::RpcError> dc_blocker_g_for(const ResolvedNode::DcBlocker& d, std::uint32_t rate);

}  // namespace mirel::daemon::graph
