// Profile records of the package container library. Profiling fills one `ProfileStep` per measured stretch of
// a tile's program; the step's cycle sample lives in slot `index` of the tile's profile area.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zel_platform/record.hpp"

namespace zel_package {

// What the tile's exchange hardware did for one transfer. Profiling converts the exchange stage's own
// activity kind into this one, so that the container library does not depend on the exchange stage.
ZEL_ENUM(ProfileActivityKind, std::uint8_t, Send, Receive, PartnerBusy)

// One timed use of a tile's exchange hardware, in cycles from the phase-entry synchronisation.
struct ProfileExchangeActivity {
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  std::uint16_t fanout = 0;  // destination count of the transfer
  ProfileActivityKind kind = ProfileActivityKind::Send;
  bool paired = false;  // the transfer runs double-width over a borrowed partner lane
  ZEL_RECORD(ProfileExchangeActivity, start_cycle, end_cycle, fanout, kind, paired)
};

// One named text value of a step (numbers in decimal).
struct ProfileMetadata {
  std::string name;
  std::string value;
  ZEL_RECORD(ProfileMetadata, name, value)
};

struct ProfileStep {
  std::string name;   // "operation.{}" of the planned operation behind the step, or empty
  std::string label;  // kernel or codelet symbol, or "exchange", "sync", "idle", …
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> exchange_activities;
  std::uint32_t index = 0;            // position in the tile's profile, also its cycle-sample slot
  std::uint32_t source = 0;           // first covered tile step, or 0x80000000 | exchange phase id
  std::uint32_t repeat_group = 0;     // 0, or the repeat whose first iteration the step profiles
  std::uint32_t exchange_cycles = 0;  // event cycles of the exchange phase the tile takes part in, else 0
  std::uint8_t kind = 0;              // 0 exchange, 1 compute, 2 sync or checkpoint, 3 inactive tile
  ZEL_RECORD(ProfileStep, name, label, metadata, exchange_activities, index, source, repeat_group,
             exchange_cycles, kind)
};

}  // namespace zel_package
