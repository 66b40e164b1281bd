// Interim: no request reaches the network yet; every one reports no connection.
#include "http.h"

namespace corvane {

HttpResponse HttpSend(const HttpRequest& /*request*/) {
  return {};
}

}  // namespace corvane
