// Exchange lowering and scheduling: every exchange phase of a placed program becomes a cycle-exact physical
// phase whose per-tile rows the exchange-encoding library assembles and encodes.
//
//   types.hpp        lowered phases, activities, the stage's error, pending transfers, memory elements
//   prepare.hpp      pending transfers of logical exchanges, from a placement's shard addresses
//   problem.hpp      dependency graph and ready-list scheduler
//   materialize.hpp  placement of transfers into rows, greedy and given orders
//   optimize.hpp     matching waves and repair around the greedy schedule; ordinary versus paired widths
//   snapshot.hpp     stand-alone scheduling problems and the validator of scheduled phases
//   order.hpp, reuse.hpp, diagnostic.hpp, traffic.hpp, hazards.hpp: the inner modules
#pragma once

#include "zel_codegen/exchange/materialize.hpp"
#include "zel_codegen/exchange/optimize.hpp"
#include "zel_codegen/exchange/prepare.hpp"
#include "zel_codegen/exchange/problem.hpp"
#include "zel_codegen/exchange/snapshot.hpp"
#include "zel_codegen/exchange/types.hpp"
