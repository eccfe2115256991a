// How far one transfer has come: the body streams store their position here
// once per block, the game's thread reads it, and a cancellation asks the
// streams to end the transfer at their next block.
#pragma once

#include <atomic>
#include <cstdint>

namespace bodystream {

struct TransferProgress {
  std::atomic<std::uint64_t> done{0};   // bytes of the body moved so far
  std::atomic<std::uint64_t> total{0};  // bytes of the whole body; 0 while unknown
  std::atomic<bool> cancelled{false};
};

}  // namespace bodystream
