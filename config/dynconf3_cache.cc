// The cache of the current configuration's general integer values, read by
// dynconf3_get_long_value without an object: the road asks for a few settings (PERSISTFILES,
// NOEXPIRE) with every message, and a look-up through the reference counter costs lock round
// trips on locks every thread shares.
//
// Invariants. A generation counter names the current configuration; it is advanced after every
// change of the current object (dynconf3_use), after a file is parsed into an object (which may add
// general values) and at init and destroy, so that no entry outlives the object it was read from.
// One slot per keyword holds, in one 64-bit word, the generation it was filled in, whether the
// keyword was set and its value; an entry counts only while its generation is the current one, so
// a hit is two atomic loads and no lock. A filler reads the generation before it takes its
// reference on the current object, and the object is published before the generation moves: the
// value stored under a generation therefore comes from that generation's object or a newer one,
// never an older one. Values that do not fit in 32 bits are not cached (always looked up).
#include <stdint.h>

#include <atomic>

#include "config/dynconf3.h"
#include "config/dynconf3_int.h"

namespace {

// Slot layout: bits 33..63 the generation tag (never 0 in a filled slot), bit 32 "set", bits
// 0..31 the value.
constexpr int kTagShift = 33;
constexpr uint64_t kSet = uint64_t{1} << 32;
constexpr uint64_t kTagMask = (uint64_t{1} << 31) - 1;

std::atomic<uint64_t> generation{0};
std::atomic<uint64_t> slots[CONF_NAME_COUNT];

// The tag of a generation: 1 .. 2^31 - 1, so that an empty slot (0) never matches.
inline uint64_t tag_of(uint64_t gen) { return gen % kTagMask + 1; }

}  // namespace

void dc3_cache_invalidate(void) { generation.fetch_add(1, std::memory_order_acq_rel); }

uint64_t dc3_cache_generation(void) { return generation.load(std::memory_order_acquire); }

int dc3_cache_find(conf_name_t name, uint64_t gen, long *value, int *set) {
  if (name <= CONF_NO_NAME || name >= CONF_NAME_COUNT) return 0;
  const uint64_t slot = slots[name].load(std::memory_order_acquire);
  if ((slot >> kTagShift) != tag_of(gen)) return 0;
  *set = (slot & kSet) != 0;
  *value = static_cast<int32_t>(static_cast<uint32_t>(slot));
  return 1;
}

void dc3_cache_keep(conf_name_t name, uint64_t gen, const conf_value_t *value) {
  if (name <= CONF_NO_NAME || name >= CONF_NAME_COUNT) return;
  uint64_t slot = tag_of(gen) << kTagShift;
  if (value != nullptr) {
    if (value->long_value < INT32_MIN || value->long_value > INT32_MAX) return;
    slot |= kSet | static_cast<uint32_t>(static_cast<int32_t>(value->long_value));
  }
  slots[name].store(slot, std::memory_order_release);
}
