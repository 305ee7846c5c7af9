// The exchange-encoding library: turns scheduled transfers between tiles into the target's exchange
// instruction rows, and checks them.
//
//   error.hpp     ExchangeError, the library's only error type
//   topology.hpp  Topology (logical -> physical tiles, pair partners), time_to_mux, direction, row assembly
//   words.hpp     instruction word classes, plan_event_cycles, patching and normalisation of rows
//   rows.hpp      MulticastPlan, ReceiveEvent, row timing, PreparedTransfer
//   builder.hpp   PhaseProgramBuilder: placing transfers at their earliest encodable offset, finish
//   chunked.hpp   (module chunked) the copy-on-write chunked sequence
//   encoding.hpp  (module encoding) tile schedules and their incremental encoder
//   diagnostic.hpp (module diagnostic) decoder and validator of encoded programs
#pragma once

#include "zel_exchange/builder.hpp"
#include "zel_exchange/chunked.hpp"
#include "zel_exchange/diagnostic.hpp"
#include "zel_exchange/encoding.hpp"

#include "zel_exchange/error.hpp"
#include "zel_exchange/rows.hpp"
#include "zel_exchange/topology.hpp"
#include "zel_exchange/words.hpp"
