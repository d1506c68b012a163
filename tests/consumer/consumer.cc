// A client of the velmora service listening on the default endpoint. Its main has a parameter
// it never uses: a library that handed its own warning flags (-Wextra -Werror) to the
// programs that use it would stop this from building.
#include <velmora/client.h>

#include <cstdio>
#include <string>
#include <variant>

int main(int argc, char** argv) {
  (void)argv;
  velmora::client::Client client;
  const auto status = client.init();
  if (!status) {
    std::fprintf(stderr, "consumer: %s\n", status.failure().message().c_str());
    return 1;
  }
  const auto connected = client.connect("consumer");
  const auto created =
      client.query("CREATE TABLE IF NOT EXISTS t(a)", velmora::client::Fetch::none());
  const auto inserted = client.batch("INSERT INTO t VALUES(?)", {{"x"}, {"y"}});
  const auto rows = client.query("SELECT count(*), max(a) FROM t", velmora::client::Fetch::first());
  if (!connected || !created || !inserted || !rows) {
    std::fprintf(stderr, "consumer: a request failed\n");
    return 1;
  }
  const auto* row = std::get_if<velmora::client::Row>(&*rows);
  if (!row || row->size() != 2) {
    std::fprintf(stderr, "consumer: not the row asked for\n");
    return 1;
  }
  std::printf("%lld %s\n", static_cast<long long>(std::get<std::int64_t>((*row)[0])),
              std::get<std::string>((*row)[1]).c_str());
  return 0;
}
