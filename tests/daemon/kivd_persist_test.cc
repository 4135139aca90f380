// Messages through a daemon's life: a message left in the queue file or in a spool file is taken
// into the LevelDB message store at start-up and its file deleted; it is still there after the
// daemon is killed outright, comes back once at the next start, and an export right after
// `--stop` (which returns only once the stores are closed) lists it once. The target connector's
// peer does not listen, so the message stays queued throughout. A message accepted over SMPP
// without PERSISTFILES reaches the store only through the shutdown flush.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/daemon/kivd_fixture.h"
#include "tests/protocol/smpp/smpp_pdu.h"

namespace fs = std::filesystem;
using namespace kivdtest;

namespace {

// Messages received on `in` (an SMPP server on in_port, 0: any) are routed to `out`, an SMPP
// client of a port nobody listens on.
std::string Config(const std::string &globals, int in_port = 0) {
  return globals + "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
         std::to_string(free_port()) +
         "\n>\n"
         "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
         std::to_string(in_port) + "\nROUTE=out\n>\n";
}

uint32_t Be32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Writes one SMPP request and reads the answer's command id and status; false when none came.
bool Ask(const Client &client, const std::string &pdu, uint32_t *id, uint32_t *status) {
  if (send(client.fd, pdu.data(), pdu.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pdu.size()))
    return false;
  std::string got;
  for (size_t want = 16; got.size() < want;) {
    pollfd pfd = {client.fd, POLLIN, 0};
    char buf[512];
    ssize_t n = poll(&pfd, 1, 10000) == 1 ? recv(client.fd, buf, sizeof buf, 0) : -1;
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    if (got.size() >= 16) want = Be32(got, 0);
  }
  *id = Be32(got, 4);
  *status = Be32(got, 8);
  return true;
}

// One message in the queue-file format: id, receiving connector, addresses, text "Hello".
std::string Message(const std::string &id, const std::string &dest) {
  return "1 " + id + "\n59 in\n2 4912345\n8 " + dest + "\n16 48656C6C6F\n\n";
}

bool Started(const Product &p, int times = 1) {
  return eventually([&] { return count_of(p.log(), "kivd started\n") >= times; });
}

// --exportxml in a directory of the product; kiv.xml's text, or "" when the export failed.
std::string Export(const Product &p) {
  const std::string work = p.path("work");
  fs::create_directories(work);
  fs::remove(work + "/kiv.xml");
  KivdRun run = kivd_in(p, work, {"--exportxml"}, 60);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  return run.status == 0 ? read_file(work + "/kiv.xml") : "";
}

}  // namespace

TEST(KivdPersist, MessageFromAFileOutlivesAKillAndIsStoredOnce) {
  struct Case {
    const char *what;
    const char *file;     // below the product directory
    const char *globals;  // server.cfg keys before the connectors
  };
  const Case cases[] = {
      {"queue file", "queues.dat", ""},
      {"spool file", "spool/qe/000/000/000/qe-00000001.dat", ""},
      // Queued without the shutdown flush: the copy stored at load stays.
      {"queue file, PERSISTFILES 0, NOFLUSH 1", "queues.dat", "PERSISTFILES=0\nNOFLUSH=1\n"},
  };
  int serial = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Product p(Config(c.globals));
    const std::string id = std::to_string(1000000100 + ++serial);
    const std::string dest = "49151000" + std::to_string(10 + serial);
    fs::create_directories(fs::path(p.path(c.file)).parent_path());
    std::ofstream(p.path(c.file)) << Message(id, dest);

    pid_t pid = spawn(p, {"--fg"});
    ASSERT_TRUE(Started(p)) << p.log();
    EXPECT_FALSE(fs::exists(p.path(c.file)));
    // Nothing may be lost: the file is gone, so the message must already be on disk.
    kill(pid, SIGKILL);
    wait_for(pid, 30);
    std::string xml = Export(p);
    EXPECT_EQ(count_of(xml, "<qe>"), 1) << xml;
    EXPECT_EQ(count_of(xml, " <id>" + id + "</id>\n"), 1) << xml;

    // The segment of the killed daemon blocks nothing; the message is queued on `out` again.
    pid = spawn(p, {"--fg"});
    ASSERT_TRUE(Started(p, 2)) << p.log();
    EXPECT_FALSE(fs::exists(p.path(c.file)));
    KivdRun stop = kivd(p, {"--stop"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    xml = Export(p);  // at once: the stopped daemon has closed its stores
    EXPECT_EQ(wait_for(pid, 30), 0);
    EXPECT_EQ(count_of(xml, "<qe>"), 1) << xml;
    EXPECT_EQ(count_of(xml, " <id>" + id + "</id>\n"), 1) << xml;
    EXPECT_EQ(count_of(xml, "<destaddr>" + dest + "</destaddr>"), 1) << xml;
    EXPECT_EQ(p.log().find("orphaned"), std::string::npos) << p.log();
    EXPECT_EQ(p.attached(), -1);
  }
}

// Without PERSISTFILES a message accepted from a peer is only in memory; the shutdown flush saves
// it into the store unless NOFLUSH is set.
TEST(KivdPersist, ShutdownFlushOfAMessageOnlyInMemory) {
  for (int noflush : {0, 1}) {
    SCOPED_TRACE(noflush);
    const int port = free_port();
    Product p(Config("PERSISTFILES=0\nNOFLUSH=" + std::to_string(noflush) + "\n", port));
    pid_t pid = spawn(p, {"--fg"});
    ASSERT_TRUE(Started(p)) << p.log();
    ASSERT_TRUE(eventually([&] { return listening(port); }, 15));
    {
      Client client(port);
      uint32_t id = 0, status = 1;
      Pdu bind(0x00000009, 1);  // bind_transceiver
      bind.str("esme").str("secret").str("").oct(0x34).oct(0).oct(0).str("");
      ASSERT_TRUE(Ask(client, bind.bytes(), &id, &status)) << p.log();
      ASSERT_EQ(id, 0x80000009u);
      ASSERT_EQ(status, 0u);
      ASSERT_TRUE(Ask(client, SubmitSm(2, "hello").bytes(), &id, &status)) << p.log();
      ASSERT_EQ(id, 0x80000004u);
      ASSERT_EQ(status, 0u);
    }
    KivdRun stop = kivd(p, {"--stop"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_EQ(wait_for(pid, 30), 0);
    const std::string xml = Export(p);
    EXPECT_EQ(count_of(xml, "<qe>"), noflush ? 0 : 1) << xml;
    // The message's delivery-report record (in its own <dlr> element) names the address too.
    std::string messages;
    for (size_t at = xml.find("<qe>"); at != std::string::npos; at = xml.find("<qe>", at + 1))
      messages += xml.substr(at, xml.find("</qe>", at) - at);
    EXPECT_EQ(count_of(messages, "<destaddr>4670002</destaddr>"), noflush ? 0 : 1) << xml;
  }
}
