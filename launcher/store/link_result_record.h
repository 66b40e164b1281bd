// The record kept for a console that the engine has just linked, built from
// its link result: the launcher and ostrel-ctl keep the same fields.
#pragma once

#include "link_store.h"
#include "ostrel/link_result.h"

namespace corvane {

inline LinkedConsole FromLinkResult(const ostrel::LinkResult& result) {
  LinkedConsole lc;
  lc.name = result.nickname;
  lc.mac = result.mac;
  lc.target = result.target;
  lc.regist_key = result.regist_key;
  lc.rp_key = result.rp_key;
  lc.key_type = result.key_type;
  lc.pin = result.pin;
  return lc;
}

}  // namespace corvane
