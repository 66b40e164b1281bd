// Copies of what the console sends, for the fuzz targets' seed corpora
// (scripts/record-fuzz-seeds). With OSE_RECORD_INPUTS set to a folder, each
// call writes its bytes to FOLDER/KIND/HASH, named by content so that an
// input seen again is written once. Unset, a call only tests a flag read once.
#pragma once

#include <cstdint>
#include <span>

namespace quorin {

bool input_recording();

// The file holds prefix then bytes: the prefix carries what the receiver
// knows beside the bytes (a data type, a codec), as the fuzz target reads it.
void record_input(const char* kind, std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix = {});

}  // namespace quorin
