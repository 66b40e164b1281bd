// The writers of the process's diagnostics record (quorin/diagnostics.h),
// called where each event happens.
#pragma once

#include <cstdint>

namespace quorin {

void diagnostics_count_spurious_wakeup();
// True (and one fewer left) while a simulated would-block is pending.
bool diagnostics_take_simulated_would_block();

void diagnostics_regist_clear();
// Keeps the first failing stage of a run.
void diagnostics_regist_stage(std::int32_t stage);
// A reply other than 200; a non-zero reason is also the record's RP-Application-Reason.
void diagnostics_regist_http(std::uint32_t code, std::uint32_t reason);
void diagnostics_regist_search_sent();
void diagnostics_regist_socket_error(int error);

void diagnostics_application_reason(std::uint32_t reason);
void diagnostics_psn_keys_timeout(bool timed_out);

}  // namespace quorin
