// Web search against an HTTPS stand-in of the service: on loopback through
// the test-only connect-to mapping with a test CA, and, inside the rig of
// with_dns_rig.sh (a network namespace of its own with loopback only and
// dnsmasq answering), through the real resolver with no mapping at all.
#include "apps/native-host/native_search.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "apps/native-host/tests/tool_root.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/digest.hpp"
#include "platform/network/http_client.hpp"

namespace ostrel::native_host::native_search {
namespace {

namespace fs = std::filesystem;
using native_host::testing::code_of;
using native_host::testing::fresh_uuid;
using native_host::testing::TempRoot;

// Runs one helper program to its end in `cwd` with its output discarded. A failed spawn, a failed
// wait and an unsuccessful exit all come back as false, so callers can chain steps with ||. argv
// must hold at least the program, since front() is taken before anything else.
bool run(std::vector<std::string> argv, const std::string& cwd) {
  core::Command c{argv.front(), {argv.begin() + 1, argv.end()}};
  c.working_directory = cwd;
  c.stdout_mode = core::Stdio::null;
  c.stderr_mode = core::Stdio::null;
  auto child = core::Child::spawn(c);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

// The stand-in service with a certificate for `names` from a CA of its own
// (<dir>/ca.pem), listening on `address`:`port` (0: a free one, put in
// `chosen`); null when it could not be started.
core::Child* start_fake(const std::string& d, const std::vector<std::string>& names,
                        const std::string& address, const std::string& port, std::string& chosen) {
  // Must come first: san.cnf is written here and openssl runs with this directory as its working
  // directory.
  fs::create_directories(d);
  std::string san = "subjectAltName=";
  // The last character decides the separator: after the opening '=' comes "DNS:", after a name
  // ",DNS:". Names a and b give subjectAltName=DNS:a,DNS:b.
  for (const auto& name : names) san += (san.back() == '=' ? "DNS:" : ",DNS:") + name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // openssl reads the file.
  std::ofstream(d + "/san.cnf") << san << "\n";
  // Each step reads files of the one before: the CA key and certificate, then the server key and
  // signing request, then the signed certificate. The || stops at the first failure. The names are
  // passed in the signing step through -extfile, because the request itself does not carry them.
  if (!run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
            "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Ostrel Test CA"},
           d) ||
      !run({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=" + names.front()},
           d) ||
      !run({"/usr/bin/openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey",
            "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.cnf"},
           d))
    return nullptr;
  // stdout keeps its default mode here, unlike in run, because the port is read from it below.
  core::Command fake{"/usr/bin/node",
                     {std::string(OSTREL_SOURCE_DIR) + "/apps/native-host/tests/search_fake.mjs",
                      d + "/server.key", d + "/server.pem", d + "/requests.log", address, port}};
  auto child = core::Child::spawn(fake);
  if (!child) return nullptr;
  chosen.clear();
  // Reads byte by byte up to the newline, which also waits until the child has reported its port.
  // End of input and a read error both become 0 through value_or and end the loop, so a child that
  // dies silently leaves `chosen` empty.
  char c = 0;
  while (child->stdout_pipe()
                 .read_some(std::span(reinterpret_cast<std::uint8_t*>(&c), 1))
                 .value_or(0) == 1 &&
         c != '\n') {
    chosen += c;
  }
  if (chosen.empty()) return nullptr;
  // The caller owns the result; both fixtures keep it in a static pointer and delete it in
  // TearDownTestSuite.
  return new core::Child(std::move(*child));
}

// A grant for one search of `query` at `endpoint`, as the agent host issues it.
Json search_grant(const std::string& query, const std::string& endpoint,
                  const std::string& generation, std::uint64_t expires) {
  // Twelve members, and the tests below show that one more is refused. grantId is fresh on each
  // call, so two grants for the same query are spent separately. The digest comes from
  // digest_query, as a plain digest of the text does not match.
  return Json{{"grantId", fresh_uuid()},
              {"principalId", "p"},
              {"conversationId", "c"},
              {"runId", "r"},
              {"effectId", fresh_uuid()},
              {"policyRevision", "rev"},
              {"queryDigest", digest_query(query).value()},
              {"endpointTemplate", endpoint},
              {"templateVersion", "tavily-search/v1"},
              {"hostGeneration", generation},
              {"revocationEpoch", 0},
              {"expiresAtUnixSecs", expires}};
}

// Shares one running service and one set of certificates among its tests, while each test gets its
// own generation, credential handle and egress. The request log is shared too and grows from test
// to test, so tests look at its last entry and not at its length.
class Search : public ::testing::Test {
 protected:
  // Runs before the first fixture object is constructed, so the variables are already set when the
  // members create their keychain and transport.
  static void SetUpTestSuite() {
    dir_ = new TempRoot();
    std::string port;
    const std::string d = dir_->str();
    // Port 0 lets the system pick a free port, so runs side by side do not collide.
    fake_ = start_fake(d, {"search.test"}, "127.0.0.1", "0", port);
    // Leaves the function on failure, before the mapping is written with an empty port.
    ASSERT_NE(fake_, nullptr);
    ::setenv("OSTREL_TEST_CONNECT_TO", ("search.test:443:127.0.0.1:" + port).c_str(), 1);
    ::setenv("OSTREL_TEST_CA_FILE", (d + "/ca.pem").c_str(), 1);
    ::setenv(credentials::kDevelopmentStoreVariable, (d + "/credentials.sqlite3").c_str(), 1);
  }
  // The child goes before the directory that holds its keys and log. The variables must be cleared
  // because SearchRig, in the same process, asserts that no connect-to mapping is set.
  static void TearDownTestSuite() {
    delete fake_;
    delete dir_;
    ::unsetenv("OSTREL_TEST_CONNECT_TO");
    ::unsetenv("OSTREL_TEST_CA_FILE");
    ::unsetenv(credentials::kDevelopmentStoreVariable);
  }

  // The constructor body runs after all member initialisers, so key_ is ready although it is
  // declared after service_. EXPECT is used because ASSERT macros return from the function, which
  // a constructor does not allow.
  Search() { EXPECT_TRUE(service_.keychain.store(key_, "tvly-secret-key")); }

  // The default expiry lies in the year 2096, so expiry plays a part only where a test passes its
  // own time.
  Json grant(const std::string& query, std::uint64_t expires = 4'000'000'000) const {
    return search_grant(query, "https://search.test/search", generation_, expires);
  }
  // A null grant stands for a fresh valid one. Tests pass their own to send the same grant twice
  // or to alter one member of it.
  Outcome dispatch(const std::string& query, Json g = Json()) {
    if (g.is_null()) g = grant(query);
    return execute(Json{{"query", query}, {"credentialRef", key_}, {"grant", g}}, generation_,
                   egress_, service_);
  }
  // An empty handle selects the stored key. A probe carries no grant, generation or egress, so
  // those checks play no part in its results.
  Outcome probe_with(const std::string& query, const std::string& handle = "") {
    return probe(Json{{"credentialRef", handle.empty() ? key_ : handle}, {"query", query}},
                 service_);
  }
  // Reads the whole log anew on each call, one JSON object per line, in the order in which the
  // requests were logged.
  static std::vector<Json> logged() {
    std::ifstream in(dir_->str() + "/requests.log");
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  static inline TempRoot* dir_ = nullptr;
  static inline core::Child* fake_ = nullptr;
  // Must stay above service_, which takes the raw pointer: members are initialised in declaration
  // order and destroyed in reverse, so the transport outlives its user.
  std::unique_ptr<SearchTransport> transport_ = curl_transport();
  Service service_{
      "search.test",
      credentials::Keychain::development(std::string(credentials::kRunvaleCredentialService))
          .value(),
      transport_.get()};
  network::ControlledEgress egress_{{"search.test"}};
  std::string generation_ = fresh_uuid();
  std::string key_ = fresh_uuid();
};

TEST_F(Search, DispatchSendsTheRequestAndProjectsTheAnswer) {
  auto found = dispatch("hello world");
  ASSERT_TRUE(found) << code_of(found);
  // The output is JSON text inside a string, so key order and spacing count in this comparison.
  EXPECT_EQ(*found,
            (Json{{"output", R"([{"content":"c0","title":"t0","url":"https://example.com/0"}])"},
                  {"provider", "tavily"},
                  {"sourceCount", 1}}));
  // Requests are sent one at a time, so the last entry belongs to the dispatch above.
  Json sent = logged().back();
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["url"], "/search");
  EXPECT_EQ(sent["httpVersion"], "1.1");
  EXPECT_EQ(sent["headers"]["authorization"], "Bearer tvly-secret-key");
  EXPECT_EQ(sent["headers"]["content-type"], "application/json");
  // libcurl can add an Expect header to a POST by itself; this holds the request to the headers
  // the host means to send.
  EXPECT_FALSE(sent["headers"].contains("expect"));
  EXPECT_FALSE(sent["headers"].contains("user-agent"));
  // Compared as text, which fixes the key order as well as the values.
  EXPECT_EQ(
      sent["body"],
      R"({"include_answer":false,"include_images":false,"include_raw_content":false,"max_results":5,"query":"hello world","search_depth":"basic"})");

  auto seven = dispatch("seven");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->at("sourceCount"), 5);
  // No results is a successful search with an empty list. The same query makes a probe fail, as
  // ProbeResults shows.
  EXPECT_EQ(*dispatch("nothing"),
            (Json{{"output", "[]"}, {"provider", "tavily"}, {"sourceCount", 0}}));
}

TEST_F(Search, DispatchErrorRows) {
  struct Case {
    std::string query;
    const char* code;
  };
  // Each row gets its own fresh grant, so no row can fail because an earlier one spent it. Several
  // service failures share a code: "unauthorized" and "forbidden" cannot be told apart by the
  // caller.
  for (const Case& c : std::vector<Case>{{"unauthorized", "authentication_failed"},
                                         {"forbidden", "authentication_failed"},
                                         {"broken", "endpoint_rejected"},
                                         {"moved", "endpoint_rejected"},
                                         {"plain http url", "response_invalid"},
                                         {"not json", "response_invalid"},
                                         {"huge", "resource_limit"}}) {
    EXPECT_EQ(code_of(dispatch(c.query)), c.code) << c.query;
  }
  // The grant is spent even when its search failed.
  Json g = grant("broken");
  EXPECT_EQ(code_of(dispatch("broken", g)), "endpoint_rejected");
  // A code other than endpoint_rejected shows that the second call stopped at the grant and did
  // not get as far as the service's answer.
  EXPECT_EQ(code_of(dispatch("broken", g)), "scope_denied");

  // Spacing must already be normalised: a double space, a leading space and a tab are each refused
  // and not repaired. Single inner spaces are fine, as "hello world" shows.
  EXPECT_EQ(code_of(dispatch("a  b")), "protocol_error");
  EXPECT_EQ(code_of(dispatch(" a")), "protocol_error");
  EXPECT_EQ(code_of(dispatch("a\tb")), "protocol_error");
  // The limit is inclusive: 4096 characters are searched, 4097 are refused.
  std::string longest(4096, 'q');
  EXPECT_EQ(code_of(dispatch(longest)), "ok");
  EXPECT_EQ(code_of(dispatch(longest + "q")), "protocol_error");

  // From here on one thing about the grant is wrong at a time. A grant of the wrong shape gives
  // protocol_error, while a well-formed one whose values do not match this request gives
  // scope_denied.
  Json bare = grant("x");
  bare["queryDigest"] = core::digest(std::string_view("x")).value();
  EXPECT_EQ(code_of(dispatch("x", bare)), "scope_denied");
  Json prefixed = grant("x");
  prefixed["queryDigest"] = "sha256:" + prefixed["queryDigest"].get<std::string>();
  EXPECT_EQ(code_of(dispatch("x", prefixed)), "scope_denied");
  Json thirteen = grant("x");
  thirteen["extra"] = 1;
  EXPECT_EQ(code_of(dispatch("x", thirteen)), "protocol_error");
  Json text_epoch = grant("x");
  // The text "0" does not pass for the number 0.
  text_epoch["revocationEpoch"] = "0";
  EXPECT_EQ(code_of(dispatch("x", text_epoch)), "protocol_error");
  Json other_generation = grant("x");
  other_generation["hostGeneration"] = fresh_uuid();
  EXPECT_EQ(code_of(dispatch("x", other_generation)), "scope_denied");
  Json other_endpoint = grant("x");
  // Same host, other path: the whole endpoint is compared, not the host alone.
  other_endpoint["endpointTemplate"] = "https://search.test/other";
  EXPECT_EQ(code_of(dispatch("x", other_endpoint)), "scope_denied");
  auto now = ostrel::core::unix_seconds_unsigned();
  // A grant that expires in the current second has already expired. The clock moving on before the
  // check cannot change the result.
  EXPECT_EQ(code_of(dispatch("x", grant("x", now))), "grant_expired");
  Json missing_key = grant("x");
  // The grant is valid and only the handle is unknown, so this code shows that the grant checks
  // were passed.
  EXPECT_EQ(
      code_of(execute(Json{{"query", "x"}, {"credentialRef", fresh_uuid()}, {"grant", missing_key}},
                      generation_, egress_, service_)),
      "credential_unavailable");
}

TEST_F(Search, ProbeResults) {
  // A probe that the service turns down is still a successful call, with the failure told in
  // status and reason. Error codes, as in the last two checks, are left for a missing credential
  // or a malformed request.
  EXPECT_EQ(*probe_with("ok"), (Json{{"reason", nullptr}, {"status", "passed"}}));
  // A probe asks for one result where a search asks for five. The comma in the pattern keeps a
  // value such as 10 from matching.
  EXPECT_NE(logged().back()["body"].get<std::string>().find("\"max_results\":1,"),
            std::string::npos);
  EXPECT_EQ(*probe_with("unauthorized"),
            (Json{{"reason", "authentication_failed"}, {"status", "failed"}}));
  EXPECT_EQ(*probe_with("broken"), (Json{{"reason", "endpoint_rejected"}, {"status", "failed"}}));
  EXPECT_EQ(*probe_with("nothing"), (Json{{"reason", "response_invalid"}, {"status", "failed"}}));
  EXPECT_EQ(code_of(probe_with("ok", fresh_uuid())), "credential_unavailable");
  // Probe queries have a far lower limit than searches: 129 characters are refused here, while
  // dispatch takes 4096.
  EXPECT_EQ(code_of(probe_with(std::string(129, 'q'))), "protocol_error");
}

// A name that egress accepts but that resolves to a private address is
// refused when the connection is made.
TEST_F(Search, NamesResolvingToPrivateAddressesAreRefused) {
  // The buffer is zeroed and its last byte is kept out of the call, so the name ends in a null
  // even when it is cut.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  addrinfo* list = nullptr;
  addrinfo hints{};
  // Limits the answer to IPv4, which the cast to sockaddr_in below relies on.
  hints.ai_family = AF_INET;
  if (::getaddrinfo(name, nullptr, &hints, &list) != 0)
    GTEST_SKIP() << "host name does not resolve";
  auto* v4 = reinterpret_cast<sockaddr_in*>(list->ai_addr);
  bool loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  ::freeaddrinfo(list);
  if (!loopback) GTEST_SKIP() << "host name is not a loopback name here";
  // The connect-to mapping covers search.test only, so this name goes through the real resolver.
  // Egress lists it, which leaves the connection as the place of refusal: transport_unavailable,
  // not scope_denied.
  Service rebinding{name, service_.keychain, transport_.get()};
  network::ControlledEgress egress{{name}};
  Json g = grant("x");
  // Without this the grant would still name search.test and be refused as scope_denied before any
  // connection.
  g["endpointTemplate"] = rebinding.endpoint();
  EXPECT_EQ(code_of(execute(Json{{"query", "x"}, {"credentialRef", key_}, {"grant", g}},
                            generation_, egress, rebinding)),
            "transport_unavailable");
}

// In the rig the service answers on every address of the namespace, so only
// the native host's own checks keep a request from reaching it: a name the
// resolver gives a public address is searched, one it gives a private
// address is refused at the connection, and hosts controlled egress refuses
// (local names, address literals, a port) never reach the resolver or the
// service; a spent or expired grant sends nothing either.
class SearchRig : public ::testing::Test {
 protected:
  // Treats an unset variable like an empty one, since a std::string must not be built from a null
  // pointer.
  static std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
  }
  static void SetUpTestSuite() {
    // Outside the rig fake_ stays null, and SetUp turns that into a skip.
    if (setting("OSTREL_DNS_RIG_NAMES").empty()) return;
    dir_ = new TempRoot();
    const std::string d = dir_->str();
    std::string port;
    // The port is fixed because no mapping translates it here: the client connects to 443 itself.
    fake_ = start_fake(d, {"search.rig.test", "private.rig.test"}, "0.0.0.0", "443", port);
    ASSERT_NE(fake_, nullptr);
    // Lines in hosts-file form, address then name. The temporary stream closes with the statement,
    // so the file is complete before the signal below.
    std::ofstream(setting("OSTREL_DNS_RIG_NAMES"))
        << setting("OSTREL_DNS_RIG_PUBLIC") << " search.rig.test\n"
        << setting("OSTREL_DNS_RIG_PRIVATE") << " private.rig.test\n";
    // SIGHUP makes dnsmasq read its hosts files again; kill returns before that has happened,
    // hence the polling below.
    ASSERT_EQ(::kill(std::stoi(setting("OSTREL_DNS_RIG_PID")), SIGHUP), 0);
    // Bounded only against a dnsmasq that never reloads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits on the private name, so that finding search.rig.test in the query log later is owed to
    // the test's own search and not to this loop.
    while (!network::resolve_host("private.rig.test", std::chrono::seconds(2), [] {
      return core::Status<>{};
    }) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::setenv("OSTREL_TEST_CA_FILE", (d + "/ca.pem").c_str(), 1);
    ::setenv(credentials::kDevelopmentStoreVariable, (d + "/credentials.sqlite3").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete dir_;
    ::unsetenv("OSTREL_TEST_CA_FILE");
    ::unsetenv(credentials::kDevelopmentStoreVariable);
  }
  void SetUp() override {
    if (fake_ == nullptr) GTEST_SKIP() << "runs inside with_dns_rig.sh";
    // A mapping left over from another suite would bypass the resolver, and the rows would no
    // longer test what it answers.
    ASSERT_EQ(std::getenv("OSTREL_TEST_CONNECT_TO"), nullptr);
    // Created here and not in a member initialiser, because the fixture is also constructed
    // outside the rig, where the store variable is not set.
    keychain_.emplace(
        credentials::Keychain::development(std::string(credentials::kRunvaleCredentialService))
            .value());
    ASSERT_TRUE(keychain_->store(key_, "tvly-rig-key"));
  }

  // One search of `query` at `host`, with egress allowing that host only.
  Outcome search(const std::string& host, const std::string& query, Json g = Json()) {
    // The service, its grant and the egress all name the same host, so they agree with each other
    // and the outcome depends on the host alone.
    Service service{host, *keychain_, transport_.get()};
    if (g.is_null()) g = grant(service, query);
    return execute(Json{{"query", query}, {"credentialRef", key_}, {"grant", g}}, generation_,
                   egress_for(host), service);
  }
  Json grant(const Service& service, const std::string& query,
             std::uint64_t expires = 4'000'000'000) const {
    return search_grant(query, service.endpoint(), generation_, expires);
  }
  // Keeps one egress per host for the length of the test, so repeated searches of a host, as with
  // the spent grant below, go through the same object. The unique_ptr keeps the returned reference
  // valid as the map grows.
  network::ControlledEgress& egress_for(const std::string& host) {
    auto it = egresses_.find(host);
    if (it == egresses_.end())
      it = egresses_
               .emplace(host,
                        std::make_unique<network::ControlledEgress>(std::vector<std::string>{host}))
               .first;
    return *it->second;
  }
  // One line per request. A log that does not exist yet counts as 0.
  static std::size_t served() {
    std::ifstream in(dir_->str() + "/requests.log");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  static std::string queried() {
    std::ifstream in(setting("OSTREL_DNS_RIG_LOG"));
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static inline TempRoot* dir_ = nullptr;
  static inline core::Child* fake_ = nullptr;
  std::unique_ptr<SearchTransport> transport_ = curl_transport();
  std::optional<credentials::Keychain> keychain_;
  std::map<std::string, std::unique_ptr<network::ControlledEgress>> egresses_;
  std::string generation_ = fresh_uuid();
  std::string key_ = fresh_uuid();
};

TEST_F(SearchRig, OnlyAPublicAnswerOfTheAllowedHostIsSearched) {
  struct Row {
    std::string host;
    const char* code;  // "ok" for a search
    bool reaches_service;
  };
  // The code tells where a host was stopped: scope_denied before any lookup, transport_unavailable
  // at the connection. Egress lists each row's own host, so the scope_denied rows are refused
  // although they are on the list.
  const std::vector<Row> rows = {
      {"search.rig.test", "ok", true},
      {"private.rig.test", "transport_unavailable", false},
      {"localhost", "scope_denied", false},
      {"api.localhost", "scope_denied", false},
      {"127.0.0.1", "scope_denied", false},
      {setting("OSTREL_DNS_RIG_PRIVATE"), "scope_denied", false},
      {"192.168.1.1", "scope_denied", false},
      {"search.rig.test:443", "scope_denied", false},
  };
  for (const Row& row : rows) {
    const std::size_t before = served();
    auto outcome = search(row.host, "harbour hours");
    EXPECT_EQ(code_of(outcome), row.code) << row.host;
    // The count must grow by exactly one for a row that is searched and stay the same for the
    // others, which also catches a request that was sent before its refusal.
    EXPECT_EQ(served(), before + (row.reaches_service ? 1 : 0)) << row.host;
    if (row.reaches_service && outcome) {
      EXPECT_EQ(outcome->at("sourceCount"), 1) << outcome->dump();
    }
  }
  // Names egress refuses are never looked up.
  const std::string queries = queried();
  // Shows that the log records lookups at all; with an empty log the next check would pass without
  // proving anything.
  EXPECT_NE(queries.find("search.rig.test"), std::string::npos) << queries;
  EXPECT_EQ(queries.find("api.localhost"), std::string::npos) << queries;

  // A spent grant and an expired one send nothing.
  Service service{"search.rig.test", *keychain_, transport_.get()};
  // Both calls pass this same object and so the same grantId: the first spends it, the second is
  // refused.
  const Json once = grant(service, "tide");
  EXPECT_EQ(code_of(search("search.rig.test", "tide", once)), "ok");
  // Taken after the successful search, so the final comparison covers the two refused calls only.
  const std::size_t before = served();
  EXPECT_EQ(code_of(search("search.rig.test", "tide", once)), "scope_denied");
  EXPECT_EQ(code_of(search("search.rig.test", "tide",
                           grant(service, "tide", core::unix_seconds_unsigned()))),
            "grant_expired");
  EXPECT_EQ(served(), before);
}
}  // namespace
}  // namespace ostrel::native_host::native_search

namespace ostrel::native_host::native_search {
namespace {

// Through the program: a grant spent before a restart under the same
// generation stays spent after it.
TEST_F(Search, GrantsStaySpentAcrossARestart) {
  // Declared before both sessions, so the directory outlives them and carries the state from one
  // to the other.
  TempRoot db;
  // Both sessions share it. Under a new generation the grant would be refused as foreign, which
  // would say nothing about having been spent.
  const std::string generation = fresh_uuid();
  std::map<std::string, std::string> env = {
      {"OSTREL_TEST_CONNECT_TO", std::getenv("OSTREL_TEST_CONNECT_TO")},
      {"OSTREL_TEST_CA_FILE", std::getenv("OSTREL_TEST_CA_FILE")},
      {"OSTREL_TEST_SEARCH_HOST", "search.test"}};
  Json g = grant("x");
  g["hostGeneration"] = generation;
  Json payload{{"query", "x"}, {"credentialRef", fresh_uuid()}, {"grant", g}};
  {
    // The inner block ends this session before the next one opens the same directory.
    native_host::testing::HostSession host(db.str(), generation, env,
                                           native_host::testing::testing_host_binary());
    ASSERT_TRUE(host.call("handshake", Json{{"buildVersion", "0.1.0"}}).contains("result"));
    // The key is missing, but the grant was spent before it was looked up.
    EXPECT_NE(native_host::testing::code_of(host.call("search.dispatch", payload)), "scope_denied");
    EXPECT_EQ(native_host::testing::code_of(host.call("search.dispatch", payload)), "scope_denied");
  }
  native_host::testing::HostSession again(db.str(), generation, env,
                                          native_host::testing::testing_host_binary());
  ASSERT_TRUE(again.call("handshake", Json{{"buildVersion", "0.1.0"}}).contains("result"));
  // This process has not seen the grant before, so the refusal must come from what the first one
  // stored on disk.
  EXPECT_EQ(native_host::testing::code_of(again.call("search.dispatch", payload)), "scope_denied");
}

}  // namespace
}  // namespace ostrel::native_host::native_search
