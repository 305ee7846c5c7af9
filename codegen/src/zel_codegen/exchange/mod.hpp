// Exchange scheduling: every exchange phase of a placed program becomes a cycle-exact physical phase whose
// per-tile rows the exchange-encoding library assembles and encodes.
//
// This header is the stage's interface, what other stages use:
//   types.hpp        lowered phases, activities, the stage's error, pending transfers, memory elements
//   traffic.hpp      the traffic model that prices phases under a tile mapping
//   reuse.hpp        the recipes of earlier lowerings and their cache
//   diagnostic.hpp   scheduling statistics of a phase and the diagnosis of one tile's row
// Exchange lowering (exchange/lower.hpp, a stage of its own above placement) drives the stage.
//
// The rest is internal: only the stage's sources, exchange lowering and tests include it.
//   prepare.hpp      pending transfers of logical exchanges, from a placement's shard addresses
//   problem.hpp      dependency graph and ready-list scheduler (ready_queue.hpp: its flat queue)
//   hazards.hpp      memory-element busy histories
//   materialize.hpp  placement of transfers into rows: the placer and the schedule placed; greedy and given
//                    orders
//   order.hpp        matching-wave and critical-neighbourhood orders
//   optimize.hpp     the greedy schedule improved by waves and repair; ordinary versus paired widths
//   reuse/detail.hpp a schedule chosen by replay or afresh
//   snapshot.hpp     stand-alone scheduling problems and the validator of scheduled phases
//   loopback.hpp     loopback multicasts whose receive collides with their own send
#pragma once

#include "zel_codegen/exchange/diagnostic.hpp"
#include "zel_codegen/exchange/reuse.hpp"
#include "zel_codegen/exchange/traffic.hpp"
#include "zel_codegen/exchange/types.hpp"
