// Copies bytes the game names by address out of the own process without
// risking a fault: an unmapped address is an error, not a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// False with the reason in error when the bytes cannot all be read.
bool CopyOwnMemory(std::uintptr_t address, std::size_t length, std::vector<std::uint8_t>& bytes,
                   std::string& error);
