// Copies bytes the game names by address out of the own process without
// risking a fault: an unmapped address is an error, not a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Fills bytes with a copy of the length bytes at address; false with the
// reason in error when they cannot all be read.
bool CopyOwnMemory(std::uintptr_t address, std::size_t length, std::unique_ptr<std::uint8_t[]>& bytes,
                   std::string& error);
