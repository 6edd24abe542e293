// tavrin-guest's maintenance side as a real process on its own vsock folder: the lease
// endpoint and the lease it keeps in disk.img, the work list, and the developer shell that
// carries out the guest patch script and runs nothing else.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/UniqueFd.h"
#include "protocol/GuestServices.h"
#include "protocol/HybridVsock.h"
#include "protocol/TavrinGuestPatchCommand.h"
#include "support/DataHome.h"
#include "support/FakeVsock.h"
#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string refusal =
    "tavrin-guest: developer shell: only the guest patch script runs here; nothing was run\n";

// status stays 0 when the reply does not start as HTTP/1.1. body stays null when the header has no
// end, and is a discarded value when the text after it is not JSON.
struct HttpAnswer {
  int status = 0;
  json body;
};

// Gives each test a fresh disk image, vsock folder and update payload. The guest is not started in
// SetUp, so a test can choose the boot options and write a scenario first. Dropping guest and
// calling boot again is a reboot on the same disk.
class GuestMaintenance : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    image = home->path() / "os";
    vsock = home->path() / "vsock";
    payload = home->path() / "GuestUpdate";
    // The patch script looks for the updater under this path in the payload. A test removes the
    // file to get the "can't open file" failure.
    writeFile(payload / "source/next/guest/upgrade-mvp-stack.py", "print('patch')\n");
    ASSERT_TRUE(makeImage(image, "simulated", "1.0.0"));
  }
  void TearDown() override {
    // The guest is let go before the base fixture tears down, since it works in folders under
    // home.
    guest.reset();
    HomeFixture::TearDown();
  }
  void boot(bool withPayload = true, bool readOnlyDisk = false) {
    // boot waits for "is up" in this file. Text left from an earlier boot would end that wait
    // before the new guest is ready.
    fs::remove(home->path() / "console.out");
    fs::remove_all(vsock);  // what an earlier boot that was killed left there
    std::vector<std::string> extra;
    // The name before the equals sign is the share the patch script mounts. Without it the mount
    // fails, which is how the "no payload" case is made.
    if (withPayload) extra.insert(extra.end(), {"--share-ro", "tavrin-update=" + payload.string()});
    if (readOnlyDisk) extra.push_back("--disk-read-only");
    guest = bootGuest(image, vsock, home->path() / "console.out", "console=hvc0 tavrin.dev=1", extra);
    // The guest is a separate process, so the console is polled until it reports that it is ready.
    // Requests sent before that could find no listener.
    ASSERT_TRUE(eventually([&] { return console().find("is up") != std::string::npos; })) << console();
  }
  // Replaces the whole file, so knobs from an earlier call are gone. A running guest picks up the
  // new content for its next request, with no reboot.
  void scenario(const json& knobs) { writeFile(image / "guest-scenario.json", knobs.dump()); }
  std::string console() { return readFile(home->path() / "console.out"); }

  UniqueFd open(uint32_t port) {
    auto connected = HybridVsock::connectToGuest(vsock, port);
    EXPECT_TRUE(connected) << connected.message();
    // A failed connection is recorded as a test failure and gives an empty descriptor, which
    // exchange checks before it writes.
    return connected ? std::move(connected->fd) : UniqueFd();
  }
  // Everything the guest sends back until it closes.
  std::string exchange(uint32_t port, const std::string& bytes) {
    UniqueFd fd = open(port);
    if (!fd) return "";
    EXPECT_TRUE(writeAll(fd.get(), bytes));
    // Returns only when the guest closes the connection, so the bytes sent must make it do so.
    return readAll(fd.get());
  }
  // header is spliced into the request as it stands, so it must be made of whole lines, each with
  // its own "\r\n", as in "Authorization: Bearer wrong\r\n".
  HttpAnswer lease(const std::string& method, const std::string& body, const std::string& header = "") {
    // "Connection: close" is needed because exchange reads until the guest closes.
    std::string request = method + " /tavrin/v1/maintenance HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
    std::string reply = exchange(GuestServices::guestUXPort, request);
    HttpAnswer answer;
    // "HTTP/1.1 " is nine characters long, so for "HTTP/1.1 201 Created" the three characters from
    // position 9 are "201".
    if (reply.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::stoi(reply.substr(9, 3));
    size_t end = reply.find("\r\n\r\n");
    // Skips the four characters of the blank line. Parsing with exceptions off lets a test receive
    // a body such as "<html>down</html>" and check that it is not JSON.
    if (end != std::string::npos) answer.body = json::parse(reply.substr(end + 4), nullptr, false);
    return answer;
  }
  // Reads what the guest has recorded straight from the disk image, without asking the guest. The
  // record is JSON text that starts at byte 16 and ends at the first zero byte. The buffer starts
  // out as zeros, so a file shorter than 65536 bytes still gives an end.
  json state() {
    std::ifstream in(image / "disk.img", std::ios::binary);
    std::string head(65536, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    size_t end = head.find('\0', 16);
    return json::parse(head.substr(16, end - 16), nullptr, false);
  }
  // Null when no lease is recorded, which lets the tests compare it with a null expectation.
  json heldLease() { return state().value("maintenanceLease", json()); }
  // Indexing a missing key gives null here, so a disk that was never patched yields a null record
  // and no exception.
  json patchRecord() { return state()["patches"]["mac-stack-v1"]; }

  fs::path image, vsock, payload;
  std::unique_ptr<ChildProcess> guest;
};

TEST_F(GuestMaintenance, TheLeaseIsGrantedReleasedAndKeptInTheDiskPerToken) {
  boot();
  struct Step {
    std::string method, body;
    int status;
    json error;  // null when "ok" is true
    json held;   // the lease the disk records afterwards
  };
  const std::string a = R"({"token":"A"})", b = R"({"token":"B"})";
  // The steps build on each other: each starts from the lease the one before it left, so their
  // order matters.
  const Step steps[] = {
      {"DELETE", a, 200, nullptr, nullptr},  // nothing held: nothing to give back
      {"POST", a, 201, nullptr, "A"},
      {"POST", a, 201, nullptr, "A"},  // the same lease asked for again
      {"POST", b, 409, "maintenance_token_mismatch", "A"},
      {"DELETE", b, 409, "maintenance_token_mismatch", "A"},
      {"POST", "{}", 400, "invalid_maintenance_token", "A"},
      {"POST", "not json", 400, "invalid_maintenance_token", "A"},
      {"DELETE", a, 200, nullptr, nullptr},
      {"POST", b, 201, nullptr, "B"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method + " " + step.body);
    HttpAnswer answer = lease(step.method, step.body);
    EXPECT_EQ(answer.status, step.status);
    EXPECT_EQ(answer.body["ok"], step.error.is_null());
    // A missing "error" reads as null, so a successful answer must also carry no error.
    EXPECT_EQ(answer.body.value("error", json()), step.error);
    // Checked after refusals too: a request with token B must not disturb the lease held by A.
    EXPECT_EQ(heldLease(), step.held);
  }
  // The lease outlives a reboot of the guest.
  guest.reset();
  boot();
  EXPECT_EQ(heldLease(), "B");
  // The token is still checked against the recorded lease after the reboot, and giving it back
  // clears the disk.
  EXPECT_EQ(lease("DELETE", b).status, 200);
  EXPECT_TRUE(heldLease().is_null());
}

TEST_F(GuestMaintenance, AStandardGuestAsksForItsShellTokenAndScriptedAnswersComeInTurn) {
  boot();
  // Written after boot, yet it applies to the next request.
  scenario({{"maintenanceShellToken", "s3cret"}});
  HttpAnswer answer = lease("POST", R"({"token":"A"})");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body["error"], "shell_token_required");
  EXPECT_EQ(lease("POST", R"({"token":"A"})", "Authorization: Bearer wrong\r\n").status, 401);
  EXPECT_EQ(lease("POST", R"({"token":"A"})", "Authorization: Bearer s3cret\r\n").status, 201);
  EXPECT_EQ(lease("DELETE", R"({"token":"A"})", "Authorization: Bearer s3cret\r\n").status, 200);

  const json busy = {{"ok", false}, {"error", "agent_busy"}, {"message", "Hermes is still working"}};
  // Answers are used up in order: first 409, then 503, then null, which stands for the guest's
  // normal handling. The release has a single answer and not a list. This scenario no longer sets
  // a shell token, so the requests below need no Authorization header.
  scenario({{"maintenanceTake", json::array({{{"status", 409}, {"body", busy}},
                                             {{"status", 503}, {"body", "<html>down</html>"}},
                                             nullptr})},
            {"maintenanceRelease", {{"status", 404}}}});
  answer = lease("POST", R"({"token":"A"})");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, busy);
  EXPECT_TRUE(heldLease().is_null()) << "a scripted answer takes no lease";
  answer = lease("POST", R"({"token":"A"})");
  EXPECT_EQ(answer.status, 503);
  EXPECT_TRUE(answer.body.is_discarded());
  EXPECT_EQ(lease("POST", R"({"token":"A"})").status, 201);
  EXPECT_EQ(lease("POST", R"({"token":"A"})").status, 201) << "the last entry repeats";
  EXPECT_EQ(heldLease(), "A");
  EXPECT_EQ(lease("DELETE", R"({"token":"A"})").status, 404);
  // The scripted 404 replaced the real release, so A still holds the lease.
  EXPECT_EQ(heldLease(), "A");
}

TEST_F(GuestMaintenance, TheWorkListFollowsTheScenario) {
  boot();
  const std::string work(GuestServices::Command::work);
  // Without a scenario the list is empty. A request on the control port is the command word and a
  // line feed.
  EXPECT_EQ(json::parse(exchange(GuestServices::guestControlPort, work + "\n")), json::array());
  const json items = json::array({{{"kind", "agent"}, {"name", "Hermes is working"}},
                                  {{"kind", "job"}, {"name", "Scheduled job backup"}}});
  struct Case {
    json knob;
    json answer;
  };
  // An array is returned as given, while the words "unknown" and "error" select fixed answers. The
  // error comes as an object, which a caller can tell from a list.
  for (const Case& c :
       {Case{items, items},
        Case{"unknown", json::array({{{"kind", "unknown"}, {"name", "a process it cannot inspect"}}})},
        Case{"error", {{"error", "the agents' work list is unavailable"}}}}) {
    scenario({{"work", c.knob}});
    EXPECT_EQ(json::parse(exchange(GuestServices::guestControlPort, work + "\n")), c.answer) << c.knob;
  }
}

TEST_F(GuestMaintenance, TheDevShellCarriesOutThePatchScriptInBothFormsAndPrintsItsReceipt) {
  boot();
  // Both forms run on the same boot, so the second pass also shows that an already patched guest
  // accepts the script again.
  for (bool cold : {false, true}) {
    SCOPED_TRACE(cold ? "cold" : "plain");
    std::string output =
        exchange(GuestServices::guestDevShellPort, TavrinGuestPatchCommand::script(cold) + "\n");
    json record = patchRecord()["applied"];
    ASSERT_TRUE(record.is_object()) << output;
    EXPECT_EQ(record["patch"], "mac-stack-v1");
    EXPECT_EQ(record["service_image"],
              "sha256:663a2c7d4e99ff78ece1caee7f1d9fcafecd9e24b8ed2dee5c2f25d32c49e15b");
    // One line, as Python's json.dumps(sort_keys=True) prints the record.
    EXPECT_EQ(output.find('\n'), output.size() - 1);
    // The space after the colon and the comma is Python's style. The dump of nlohmann::json has no
    // such spaces, so this catches a record printed that way.
    EXPECT_NE(output.find(R"("patch": "mac-stack-v1", )"), std::string::npos) << output;
    // The receipt read from the output has to equal the record on the disk, so the printed text
    // and the stored state cannot drift apart.
    EXPECT_EQ(TavrinGuestPatchCommand::receipt(output), record);
    // The updater log tells the two forms apart: a cold run mentions "(cold bootstrap)", a plain
    // one "applied.json".
    EXPECT_NE(patchRecord()["updaterLog"].get<std::string>().find(cold ? "(cold bootstrap)" : "applied.json"),
              std::string::npos);
    EXPECT_NE(console().find(std::string("running the guest patch script (") + (cold ? "cold" : "plain")),
              std::string::npos);
  }
}

TEST_F(GuestMaintenance, TheDevShellRunsNothingElse) {
  boot();
  std::string script = TavrinGuestPatchCommand::baseScript;
  std::string altered = script;
  // Changes one letter and keeps the length, so a check that looked only at the size or the
  // beginning of the script would let it through.
  altered[altered.find("exit")] = 'E';
  const std::string texts[] = {"rm -rf /\n", "", script.substr(0, 200), altered + "\n"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    UniqueFd fd = open(GuestServices::guestDevShellPort);
    // The write side is shut down after this while reading stays open. That tells the guest no
    // more text is coming. With an incomplete script it could otherwise go on waiting for the
    // rest, and readAll would wait for the guest.
    ASSERT_TRUE(writeAll(fd.get(), text));
    ::shutdown(fd.get(), SHUT_WR);
    std::string output = readAll(fd.get());
    EXPECT_EQ(output, refusal);
    // The refusal text alone would not prove that nothing ran, so the disk is checked for a patch
    // record as well.
    EXPECT_TRUE(patchRecord().is_null());
  }
  // The script without the line feed after its "exit" still ends at the close.
  UniqueFd fd = open(GuestServices::guestDevShellPort);
  ASSERT_TRUE(writeAll(fd.get(), script));
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_TRUE(TavrinGuestPatchCommand::receipt(readAll(fd.get())));
}

TEST_F(GuestMaintenance, APatchThatFailsPrintsNoReceipt) {
  struct Case {
    std::string name;
    json knobs;
    // Whether the guest gets the update share at boot. updater says whether the script file exists
    // inside it.
    bool payload;
    bool updater;
    std::string output;
    std::string logged;  // in updater.log
  };
  const Case cases[] = {
      {"updater fails", {{"patchOutcome", "updaterFails"}}, true, true, "", "error: the runtime refused"},
      {"identity lost",
       {{"patchOutcome", "checkFails"}},
       true,
       true,
       "Traceback (most recent call last):\n  File \"<stdin>\", line 3, in <module>\nAssertionError\n",
       "applied.json"},
      {"no updater", json::object(), true, false, "", "can't open file"},
      {"no payload", json::object(), false, true,
       "mount: /run/tavrin-update: special device tavrin-update does not exist.\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.updater) fs::remove(payload / "source/next/guest/upgrade-mvp-stack.py");
    // Written for each case, even with no knobs, so the outcome set by the case before does not
    // carry over.
    scenario(c.knobs);
    boot(c.payload);
    std::string output =
        exchange(GuestServices::guestDevShellPort, TavrinGuestPatchCommand::baseScript + "\n");
    EXPECT_EQ(output, c.output);
    // The "identity lost" case does print something, so this also shows that a traceback is not
    // taken for a receipt.
    EXPECT_FALSE(TavrinGuestPatchCommand::receipt(output));
    EXPECT_NE(patchRecord().value("updaterLog", std::string()).find(c.logged), std::string::npos)
        << patchRecord();
    // The guest is stopped before the updater file is put back for the next case.
    guest.reset();
    writeFile(payload / "source/next/guest/upgrade-mvp-stack.py", "print('patch')\n");
  }
}

// A disk the guest cannot write: the lease and the patch each fail with the disk's complaint,
// and the guest goes on serving.
TEST_F(GuestMaintenance, AMalformedScriptedControlAnswerIsIgnoredWithOneLineAndTheGuestServesOn) {
  boot();
  const std::string work(GuestServices::Command::work);
  const std::string ignored = "control scenario: the answer to work is malformed: ignored";
  // A scripted answer of the right form is what the word gets, so the scenario is read.
  scenario({{"controlAnswers", {{work, "scripted\n"}}}});
  // Shows first that the knob is honoured. Otherwise the cases below would pass even if the guest
  // never read it.
  EXPECT_EQ(exchange(GuestServices::guestControlPort, work + "\n"), "scripted\n");
  // Each entry has a wrong type somewhere: text for hang, a number for bytes, text for repeat, and
  // a bare number or an array as the whole answer.
  const json malformed[] = {
      {{"hang", "yes"}}, {{"bytes", 5}}, {{"bytes", "x"}, {"repeat", "many"}}, 42, json::array({"x"}),
  };
  size_t lines = 0;
  for (const json& entry : malformed) {
    SCOPED_TRACE(entry.dump());
    scenario({{"controlAnswers", {{work, entry}}}});
    // The built-in answer, as for a word without an entry.
    EXPECT_EQ(json::parse(exchange(GuestServices::guestControlPort, work + "\n"), nullptr, false),
              json::array());
    ++lines;
    // The console belongs to another process, so it is polled. The count must equal the number of
    // malformed answers sent so far: after the third entry, three lines.
    EXPECT_TRUE(eventually([&] {
      const std::string text = console();
      size_t count = 0;
      for (size_t at = text.find(ignored); at != std::string::npos; at = text.find(ignored, at + 1)) ++count;
      return count == lines;
    })) << console();
    EXPECT_TRUE(guest->running());
  }
}

TEST_F(GuestMaintenance, ADiskThatCannotBeWrittenFailsTheRequestNotTheGuest) {
  // The second argument adds --disk-read-only. The payload is still shared, so the patch cannot
  // fail for want of it.
  boot(true, true);
  const std::string complaint = "disk write failed: Bad file descriptor";
  HttpAnswer taken = lease("POST", R"({"token":"A"})");
  EXPECT_EQ(taken.status, 500);
  // The whole body is compared, so the message has to be the disk's own complaint. The order of
  // the keys plays no part in comparing JSON objects.
  EXPECT_EQ(taken.body, json({{"error", complaint}, {"ok", false}}));
  EXPECT_EQ(exchange(GuestServices::guestDevShellPort, TavrinGuestPatchCommand::baseScript + "\n"), "");
  // The shell gives its caller no output on this failure, so the reason is looked for on the
  // console.
  EXPECT_TRUE(eventually([&] {
    return console().find("tavrin-dev-shell: " + complaint) != std::string::npos;
  })) << console();
  EXPECT_TRUE(guest->running());
  EXPECT_EQ(json::parse(
                exchange(GuestServices::guestControlPort, std::string(GuestServices::Command::work) + "\n")),
            json::array());
  // A lease that could not be written must not show up as held.
  EXPECT_TRUE(heldLease().is_null());
}

}  // namespace
}  // namespace tavrin::test
