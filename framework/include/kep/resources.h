// Named binary resources compiled into the program, such as the palette
// bitmaps of the design side. Names compare case-insensitively (ASCII), as
// resource names do.
//
// Thread safety: registrations and lookups may come from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kep/export.h"

namespace kep {

// Makes Bytes (not copied: static storage) available as Name; a second
// registration of the name replaces the first.
KEP_API void RegisterResourceData(std::u16string_view Name, std::span<const uint8_t> Bytes);
// The bytes registered as Name; empty when there are none.
KEP_API std::span<const uint8_t> FindResourceData(std::u16string_view Name);

}  // namespace kep
