// Connections: every address of a name is tried, and failures name what
// could not be reached; a server named by an IPv6 literal; proxies in front
// of a server (their answers, their refusals in their own terms, and a name
// only the proxy resolves, over TLS checked against the server's name).
// Then hostile and
// broken input through the real program: servers that send endless lines or
// answers, bytes that dribble in (a TLS handshake too), numbers out of range
// or at the top of their range, NUL bytes, binary garbage and terminal
// escape sequences, answers for another article, TLS that cannot be trusted
// or is cut; malformed box and colour files. Every run must end by itself
// with a clear line in the run log, no control byte from the input may reach
// the terminal, and no secret may leave over a connection that is not
// secured as the box demands.

#include "net/buf_tcp_client_socket.h"
#include "net/socket_api.h"
#include "net/tcp_client_socket.h"
#include "net/tls_layer.h"
#include "testing/real_servers.h"
#include "testing/run_program.h"
#include "testing/script_proxy.h"
#include "testing/script_server.h"
#include "testing/temp_tree.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

namespace brix {
namespace {

using namespace testing;

// Greeting, capabilities (none) and login of a POP3 server, and the STAT
// command.
Script UpToStat(Script s = Script()) {
    s.Send("+OK ready").Expect("CAPA").Send("-ERR").Expect("USER joe").Send("+OK");
    return s.Expect("PASS pw").Send("+OK").Expect("STAT");
}

// The test CA (ca.pem in the host reader's folder), a certificate for
// localhost from a CA nobody trusts and one for another name.
struct Certificates {
    testing::TestPki pki;
    testing::TestPki::Pair stranger = pki.Issue("localhost", 30, false);
    testing::TestPki::Pair otherName = pki.Issue("mail.example.org");
    testing::TestPki::Pair loopback6 = pki.Issue("::1");
    // A server whose name only a proxy knows.
    testing::TestPki::Pair proxied = pki.Issue("pop.brix-test.invalid");
};
const Certificates& Tls() {
    static const Certificates certificates;
    return certificates;
}
// "AB:CD:..." of a PEM certificate's SHA-256, as users copy it from
// `openssl x509 -fingerprint -sha256`.
std::string Fingerprint(const std::string& pemFile) {
    std::FILE* f = std::fopen(pemFile.c_str(), "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), digest, &len) != 1) return "unreadable";
    X509_free(cert);
    return FingerprintText(std::string(reinterpret_cast<char*>(digest), len));
}

const std::string kTlsBox = "POP3SERVER=localhost\nTLSCAFILE=ca.pem\n";
const std::string kNotAccepted = "Error (getmail): TLS: certificate of localhost not accepted: ";

Script Stls() {
    return Script().Send("+OK ready").Expect("STLS");
}

const std::string kEscapes = "\x1b[2J\x1b]0;owned\x07\x9b"
                             "31m\r\x08\x7f";

enum class Protocol { Pop3, Smtp, Nntp };

struct Hostile {
    const char* name;
    std::function<Script()> server;         // null: no server, the files are the input
    std::string box = {};                   // extra box lines
    std::string expected;                   // in the run log
    std::string colours = {};               // qvdesk.col, when given
    Protocol protocol = Protocol::Pop3;     // what the server speaks
    int seconds = 8;                        // the run must end within this
    std::string never = {};                 // a command that must not reach the server
    int memoryMiB = 0;                      // the program's address space, when limited
    std::string rc = {};                    // the box's group pointer file, when given
    std::vector<std::string> postings = {}; // queued articles
    bool verbose = true;                    // -v: no status window, no colours
    bool ipv6 = false;                      // the server on ::1, the box names it [::1]
    int exitCode = -1;                      // the run's exit code, when not -1
    bool played = false;                    // the server's script is played to its end
    std::function<void(const testing::TempTree&)> after = {}; // checks what the run left
    // A second run against this server, which must hear all it expects;
    // after it no article is in the batches twice.
    std::function<Script()> next = {};
};

// A news server's greeting and its answer to GROUP for articles first..last.
Script NewsGroup(const std::string& first, const std::string& last) {
    return Script()
        .Send("200 news")
        .Expect("CAPABILITIES")
        .Send("500 what?")
        .Expect("GROUP de.a")
        .Send("211 3 " + first + " " + last + " de.a");
}

// An RFC 3977 server's greeting and capabilities (it pipelines).
Script NewsVersion2(const std::vector<std::string>& more = {}) {
    std::vector<std::string> capabilities = {"VERSION 2", "READER"};
    capabilities.insert(capabilities.end(), more.begin(), more.end());
    return Script()
        .Send("200 news")
        .Expect("CAPABILITIES")
        .SendData("101 capabilities", capabilities);
}

// Article n of de.a: its overview line and its answer to ARTICLE n.
std::string OverviewOf(int n) {
    const std::string no = std::to_string(n);
    return no + "\ts\ta@b\td\t<" + no + "@x>\t\t9\t1";
}
Script& SendArticle(Script& s, int n) {
    const std::string no = std::to_string(n), id = "<" + no + "@x>";
    return s.SendData("220 " + no + " " + id, {"Message-ID: " + id, "", "text " + no});
}

// COMPRESS DEFLATE offered, then refused: the session goes on as it was and
// the fetch is no failure. Asked for because the box says so, or (no
// NNTPCOMPRESS) because the capabilities took a far link's round trip.
Hostile CompressRefused(const char* name, const std::string& refusal, const char* box) {
    return {.name = name,
            .server =
                [refusal, box] {
                    Script s = Script().Send("200 news").Expect("CAPABILITIES");
                    if (!*box) s.Pause(20);
                    s.SendData("101 capabilities", {"VERSION 2", "READER", "COMPRESS DEFLATE"});
                    s.Expect("COMPRESS DEFLATE");
                    s.Send(refusal).Expect("GROUP de.a").Send("211 1 1 1 de.a").Expect("XOVER 1");
                    s.SendData("224 overview", {OverviewOf(1)}).Expect("ARTICLE 1");
                    return SendArticle(s, 1).Expect("QUIT").Send("205 bye");
                },
            .box = box,
            .expected = "COMPRESS DEFLATE refused: " + refusal + "; going on uncompressed",
            .protocol = Protocol::Nntp,
            .rc = "de.a 0\n",
            .exitCode = 0,
            .played = true,
            .after =
                [](const testing::TempTree& t) {
                    EXPECT_NE(t.Read("spool/n0000.msg").find("text 1"), std::string::npos);
                }};
}

// A server that offers COMPRESS DEFLATE, answering the capabilities after
// pauseMs, and must never hear COMPRESS.
Hostile CompressNotWanted(const char* name, const char* box, int pauseMs) {
    return {.name = name,
            .server =
                [pauseMs] {
                    Script s = Script().Send("200 news").Expect("CAPABILITIES").Pause(pauseMs);
                    s.SendData("101 capabilities", {"VERSION 2", "READER", "COMPRESS DEFLATE"});
                    s.Expect("GROUP de.a").Send("211 1 1 1 de.a").Expect("XOVER 1");
                    s.SendData("224 overview", {OverviewOf(1)}).Expect("ARTICLE 1");
                    return SendArticle(s, 1).Expect("QUIT").Send("205 bye");
                },
            .box = box,
            .expected = "1 articles received",
            .protocol = Protocol::Nntp,
            .never = "COMPRESS",
            .rc = "de.a 0\n",
            .exitCode = 0,
            .played = true};
}

const std::vector<Hostile> kHostile = {
    {"EndlessGreeting", [] { return Script().SendRaw(std::string(kMaxLineLength + 10, 'h')); }, "",
     "Error (getmail): ReadLn. (Error=90)"},
    // A reply that arrives one byte every 1.5 seconds.
    {"DribblingReply",
     [] {
         Script s = Script().Send("+OK ready").Expect("CAPA").Send("-ERR").Expect("USER joe");
         for (char c : std::string("+OK\r\n"))
             s.SendRaw(std::string(1, c)).Pause(1500);
         return s;
     },
     "POP3TIMEOUT=2\n", "(Error=110)", "", Protocol::Pop3, 4},
    {"EscapesAndNulInReplies",
     [] {
         Script s = UpToStat().SendRaw("+OK 1 10 " + kEscapes + std::string(1, '\0') + "x\r\n");
         s.Expect("UIDL").SendLines({"+OK", "1 a" + kEscapes, "."});
         s.Expect("RETR 1");
         s.SendRaw("+OK\r\nSubject: " + kEscapes + "\r\n\r\n" + std::string(3, '\0') + "\r\n.\r\n");
         return s.Expect("QUIT").Send("+OK " + kEscapes);
     },
     "", "1 mails, 10 bytes"},
    {"UidlGarbage",
     [] {
         Script s = UpToStat().Send("+OK 2 20").Expect("UIDL");
         s.SendLines(
             {"+OK", "x", "99999999999999 a", "-1 b", "1", "2 " + std::string(70000, 'u'), "."});
         // Message 1 has no identifier; its TOP refused, it is left alone and
         // message 2 still comes.
         s.Expect("TOP 1 0").Send("-ERR no").Expect("RETR 2");
         return s.SendLines({"+OK", "Subject: two", "", "x", "."}).Expect("QUIT").Send("+OK");
     },
     "", "Error (getmail): Top. (Error=-ERR no)"},
    {"EndlessSmtpReply",
     [] {
         std::string lines;
         while (lines.size() < (2u << 20))
             lines += "220-" + std::string(1000, 'r') + "\r\n";
         return Script().SendRaw(lines);
     },
     "", "Error (sendmail): ReadLn. (Error=90)", "", Protocol::Smtp},
    {"BinaryBoxFile", nullptr, std::string("\0\xff\xfe=\x1b[2J\n=\n==\nPOP3SERVER\n", 24),
     "Error (main): Fehler in der Config-Datei"},
    {.name = "ColourFileGarbage",
     .server = nullptr,
     .expected = "'999,-1,X,1,2,3,4' is not a valid integer value",
     .colours = "MAILER=999,-1,x,1,2,3,4\n" + kEscapes + "\n",
     .verbose = false},
    // A group at the top of the number range, without overview: the walk
    // ends at 2^63-1 instead of counting past it for ever.
    {.name = "GroupAtTheTopOfTheNumbers",
     .server =
         [] {
             Script s = NewsGroup("9223372036854775805", "9223372036854775807");
             s.Expect("XOVER 9223372036854775805-9223372036854775807").Send("500 no overview");
             for (const char* n :
                  {"9223372036854775805", "9223372036854775806", "9223372036854775807"}) {
                 const std::string id = "<" + std::string(n) + "@x>";
                 s.Expect("HEAD " + std::string(n))
                     .SendData("221 " + std::string(n) + " " + id, {"Message-ID: " + id});
                 s.Expect("ARTICLE " + std::string(n))
                     .SendData("220 " + std::string(n) + " " + id, {"Message-ID: " + id, "", "b"});
             }
             return s.Expect("QUIT").Send("205 bye");
         },
     .expected = " total: 3 articles received, 0 articles skipped\r\n",
     .protocol = Protocol::Nntp,
     .rc = "de.a 0\n"},
    // An answer shifted by one: what comes for article 2 names article 1.
    // Nothing is written under the wrong number, and no goodbye is read out
    // of step.
    {.name = "AnswerForAnotherArticle",
     .server =
         [] {
             Script s = NewsGroup("1", "2").Expect("XOVER 1-2");
             s.SendData("224 overview",
                        {"1\ts\ta@b\td\t<1@x>\t\t9\t1", "2\ts\ta@b\td\t<2@x>\t\t9\t1"});
             s.Expect("ARTICLE 1").SendData("220 1 <1@x>", {"Message-ID: <1@x>", "", "one"});
             return s.Expect("ARTICLE 2").SendData("220 1 <1@x>", {"Message-ID: <1@x>", "", "one"});
         },
     .expected = "Error (getnews): ArticleByNo: answer for another article. (Error=220 1 <1@x>)",
     .protocol = Protocol::Nntp,
     .never = "QUIT",
     .rc = "de.a 0\n"},
    // A list without end: the job holds a bounded part of an answer, in an
    // address space that the whole list would break.
    {.name = "EndlessList",
     .server =
         [] {
             Script s = Script().Send("200 news").Expect("DATE").Send("111 20240307090501");
             std::string lines;
             for (int i = 0; i < 64; ++i)
                 lines += "de.x" + std::to_string(i) + " " + std::string(1000, 'y') + "\r\n";
             return s.Expect("LIST").Send("215 list").SendRaw(lines, 1 << 14); // 1 GiB
         },
     .box = "NNTPLIST=J\n",
     .expected = "Error (getnglist): ReadLn. (Error=90)",
     .protocol = Protocol::Nntp,
     .seconds = 20,
     .memoryMiB = 640},
    {.name = "UntrustedCertificate",
     .server = [] { return Script().StartTls(Tls().stranger.cert, Tls().stranger.key); },
     .box = kTlsBox + "POP3TLS=TLS\n",
     .expected = kNotAccepted + "self-signed certificate in certificate chain (a server with "
                                "its own CA needs that CA in TLSCAFILE). (Error=19)",
     .never = "USER"},
    // A pinned certificate needs no chain and no name; any other is refused.
    {.name = "PinnedCertificateIsTrusted",
     .server =
         [] {
             return Script()
                 .StartTls(Tls().stranger.cert, Tls().stranger.key)
                 .Send("+OK")
                 .Expect("CAPA")
                 .Send("-ERR")
                 .Expect("USER joe")
                 .Send("+OK")
                 .Expect("PASS pw")
                 .Send("-ERR pinned but wrong");
         },
     .box = kTlsBox + "POP3TLS=TLS\nTLSFINGERPRINT=" + std::string(64, '0') + ", {stranger-pin}\n",
     .expected = "Error (getmail): Pass. (Error=-ERR pinned but wrong)"},
    // A server that pipelines gets the login and the first questions in
    // one round; a refused USER still ends the login with its own words.
    {.name = "PipelinedLoginRefused",
     .server =
         [] {
             Script s = Script().Send("+OK ready").Expect("CAPA");
             s.SendLines({"+OK", "PIPELINING", "."}).Expect("USER joe").Expect("PASS pw");
             s.Expect("STAT").Expect("UIDL").Send("-ERR who?").Send("-ERR").Send("-ERR");
             return s.Send("-ERR");
         },
     .expected = "Error (getmail): User. (Error=-ERR who?)",
     .played = true},
    {.name = "CertificateNotPinned",
     .server = [] { return Script().StartTls(Tls().otherName.cert, Tls().otherName.key); },
     .box = kTlsBox + "POP3TLS=TLS\nTLSFINGERPRINT={stranger-pin}\n",
     .expected = kNotAccepted + "its SHA-256 fingerprint ",
     .never = "USER"},
    {.name = "PlainTextOnTheTlsPort",
     .server = [] { return Script().Send("+OK plain POP3 here"); },
     .box = kTlsBox + "POP3TLS=TLS\n",
     .expected = "Error (getmail): TLS: the server answered in plain text: use STARTTLS, or the "
                 "port for TLS.",
     .never = "USER"},
    // The news password from a command, masked in the log like any other.
    {.name = "NewsPasswordFromACommand",
     .server =
         [] {
             return Script()
                 .Send("200 news")
                 .Expect("AUTHINFO USER joe")
                 .Send("381 more")
                 .Expect("AUTHINFO PASS fr0m-cmd")
                 .Send("481 refused")
                 .Expect("QUIT")
                 .Send("205 bye");
         },
     .box = "NNTPLIST=J\nNNTPUSER=joe\nNNTPPASSCMD=echo fr0m-cmd\n",
     .expected = "Error (getnglist): Authinfo pass. (Error=481 refused)",
     .protocol = Protocol::Nntp},
    {.name = "WrongHostName",
     .server =
         [] { return Stls().Send("+OK").StartTls(Tls().otherName.cert, Tls().otherName.key); },
     .box = kTlsBox + "POP3TLS=STARTTLS\n",
     .expected = kNotAccepted + "hostname mismatch. (Error=62)",
     .never = "USER"},
    {.name = "StlsRefused",
     .server = [] { return Stls().Send("-ERR not here"); },
     .box = kTlsBox + "POP3TLS=STARTTLS\n",
     .expected = "Error (getmail): STARTTLS refused. (Error=-ERR not here)",
     .never = "USER"},
    // Also a man in the middle who strips STARTTLS from the EHLO answer.
    {.name = "SmtpStartTlsNotOffered",
     .server =
         [] {
             return Script()
                 .Send("220 mx")
                 .ExpectPrefix("EHLO ")
                 .SendLines({"250-mx", "250 AUTH LOGIN"})
                 .Expect("QUIT")
                 .Send("221 bye");
         },
     .box = "SMTPSERVER=localhost\nSMTPTLS=STARTTLS\nSMTPAUTH=LOGIN\nSMTPUSER=u\nSMTPPASS=p\n"
            "TLSCAFILE=ca.pem\n",
     .expected = "Error (sendmail): STARTTLS not offered. (Error=250 AUTH LOGIN)",
     .protocol = Protocol::Smtp,
     .never = "AUTH"},
    // A TLS stream that ends without close_notify inside a message is a cut
    // connection, as a plain one is.
    {.name = "TlsCutInsideAMessage",
     .server =
         [] {
             const auto& [cert, key] = Tls().pki.Localhost();
             Script s = UpToStat(Script().StartTls(cert, key)).Send("+OK 1 10").Expect("UIDL");
             s.SendLines({"+OK", "1 a", "."}).Expect("RETR 1");
             return s.SendLines({"+OK", "Subject: cut"}).Close();
         },
     .box = kTlsBox + "POP3TLS=TLS\n",
     .expected = "Error (getmail): ReadLn: connection closed by the server. (Error=104)"},
    // A compressed stream that is no deflate: the connection's error.
    {.name = "BrokenCompressedStream",
     .server =
         [] {
             Script s = Script().Send("200 news").Expect("CAPABILITIES");
             s.SendData("101 capabilities", {"VERSION 2", "COMPRESS DEFLATE"});
             return s.Expect("COMPRESS DEFLATE").Send("206 on").SendRaw("\xff\xfe not deflate");
         },
     .box = "NNTPCOMPRESS=J\n",
     .expected = "Error (getnews): Read: COMPRESS DEFLATE: invalid block type. (Error=71)",
     .protocol = Protocol::Nntp,
     .rc = "de.a 0\n"},
    // An answer to a posted article that is no reply at all: the stream is
    // out of step, and the next article must not be posted into it.
    {.name = "UnreadableVerdictOnAPosting",
     .server =
         [] {
             Script s = Script().Send("200 news").Expect("POST").Send("340 go").ExpectBody();
             return s.Send("what?");
         },
     .expected = "Error (postnews): ReadLn: reply without a status code. (Error=what?)",
     .protocol = Protocol::Nntp,
     .never = "second",
     .postings = {"Newsgroups: de.a\r\nMessage-ID: <p1@x>\r\n\r\nfirst\r\n",
                  "Newsgroups: de.a\r\nMessage-ID: <p2@x>\r\n\r\nsecond\r\n"}},
    // A mode-switching server reads articles only after MODE READER, and
    // what it offered before (no pipelining) no longer holds after it.
    {.name = "ModeSwitchingServer",
     .server =
         [] {
             Script s = Script().Send("200 transit").Expect("CAPABILITIES");
             s.SendData("101 capabilities", {"VERSION 2", "IHAVE", "MODE-READER"});
             s.Expect("MODE READER").Send("200 reader").Expect("CAPABILITIES");
             s.SendData("101 capabilities", {"VERSION 2", "READER"}).Expect("GROUP de.a");
             s.Send("211 1 1 1 de.a").Expect("XOVER 1").SendData("224 overview", {OverviewOf(1)});
             s.Expect("ARTICLE 1");
             return SendArticle(s, 1).Expect("QUIT").Send("205 bye");
         },
     .expected = "1 articles received",
     .protocol = Protocol::Nntp,
     .rc = "de.a 0\n",
     .exitCode = 0,
     .played = true},
    // Offered, but not asked for: NNTPCOMPRESS=N even on a far link, and by
    // default where the round trip is this machine's.
    CompressNotWanted("CompressOfferedButNotWanted", "NNTPCOMPRESS=N\n", 20),
    CompressNotWanted("CompressNotWantedNearby", "", 0),
    CompressRefused("CompressRefused403", "403 not now", ""),
    CompressRefused("CompressRefused502", "502 not for you", "NNTPCOMPRESS=J\n"),
    CompressRefused("CompressRefused500", "500 what?", "NNTPCOMPRESS=J\n"),
    // 300,000 overview lines that cannot be read (a few KiB of deflate): a
    // handful are logged, the rest counted in one line, and the run ends at
    // once.
    {.name = "UnreadableOverviewLines",
     .server =
         [] {
             std::string lines;
             for (int i = 0; i < 300'000; ++i)
                 lines += "x\r\n";
             Script s = NewsGroup("1", "3").Expect("XOVER 1-3").Send("224 overview");
             return s.SendRaw(lines + ".\r\n").Expect("QUIT").Send("205 bye");
         },
     .expected = "de.a: 299995 more unreadable overview lines",
     .protocol = Protocol::Nntp,
     .seconds = 5,
     .rc = "de.a 0\n",
     .exitCode = 0,
     .played = true,
     .after =
         [](const testing::TempTree& t) {
             for (const char* log : {"qv-ppp.log", "BOX1.log"})
                 EXPECT_LT(t.Read(log).size(), 1u << 20) << log;
         }},
    // An extra 423 ahead of the answer to ARTICLE 5: taken for 5's answer,
    // it would pass 5 over for good. The answer naming 5 in 6's place shows
    // the stream out of step, and the pointer stays before 5; the next run
    // fetches 5 and 6.
    {.name = "ExtraNoSuchArticleBeforeTheAnswer",
     .server =
         [] {
             // The overview is asked for ahead, open from the pointer.
             Script s = NewsVersion2().Expect("GROUP de.a").Expect("XOVER 5-");
             s.Send("211 2 5 6 de.a").SendData("224 overview", {OverviewOf(5), OverviewOf(6)});
             s.Expect("ARTICLE 5").Expect("ARTICLE 6").Send("423 no such article");
             return SendArticle(SendArticle(s, 5), 6);
         },
     .expected = "Error (getnews): ArticleByNo: answer for another article. (Error=220 5 <5@x>)",
     .protocol = Protocol::Nntp,
     .never = "QUIT",
     .rc = "de.a 4\n",
     .after = [](const testing::TempTree& t) { EXPECT_EQ(t.Read("BOX1.rc"), "de.a 4\r\n"); },
     .next =
         [] {
             Script s = NewsVersion2().Expect("GROUP de.a").Expect("XOVER 5-");
             s.Send("211 2 5 6 de.a").SendData("224 overview", {OverviewOf(5), OverviewOf(6)});
             s.Expect("ARTICLE 5").Expect("ARTICLE 6");
             return SendArticle(SendArticle(s, 5), 6).Expect("QUIT").Send("205 bye");
         }},
    // An overview asked for ahead (open from the pointer, before GROUP's
    // answer) that also brings lines below the pointer and beyond GROUP's
    // last number: they are no part of the range, and only it is fetched.
    {.name = "OverviewAheadBeyondItsRange",
     .server =
         [] {
             Script s = NewsVersion2().Expect("GROUP de.a").Expect("XOVER 5-");
             s.Send("211 2 5 6 de.a")
                 .SendData("224 overview",
                           {OverviewOf(3), OverviewOf(5), OverviewOf(6), OverviewOf(7)});
             s.Expect("ARTICLE 5").Expect("ARTICLE 6");
             return SendArticle(SendArticle(s, 5), 6).Expect("QUIT").Send("205 bye");
         },
     .expected = "2 articles received",
     .protocol = Protocol::Nntp,
     .rc = "de.a 4\n",
     .exitCode = 0,
     .played = true,
     .after =
         [](const testing::TempTree& t) {
             EXPECT_EQ(t.Read("BOX1.rc"), "de.a 6\r\n");
             const std::string batch = t.Read("spool/n0000.msg");
             EXPECT_EQ(batch.find("<3@x>"), std::string::npos) << batch;
             EXPECT_EQ(batch.find("<7@x>"), std::string::npos) << batch;
             EXPECT_NE(batch.find("text 6"), std::string::npos) << batch;
         }},
    // A handshake that comes a byte at a time: the time-out bounds all of
    // it, not each byte (a TLS record header, then its body dripping).
    {.name = "DrippingTlsHandshake",
     .server =
         [] {
             Script s = Script().SendRaw(std::string("\x16\x03\x03\x40\x00", 5));
             for (int i = 0; i < 10; ++i)
                 s.SendRaw("x").Pause(500);
             return s;
         },
     .box = kTlsBox + "POP3TLS=TLS\nPOP3TIMEOUT=2\n",
     .expected = "Error (getmail): TLS: handshake. (Error=110)",
     .seconds = 4,
     .never = "USER"},
    // An IPv6 literal in brackets, as URLs write it, carried through the
    // box's server list to the server on ::1; TLS checks the address, not
    // the brackets.
    {.name = "Ipv6LiteralInBrackets",
     .server =
         [] {
             return Script()
                 .StartTls(Tls().loopback6.cert, Tls().loopback6.key)
                 .Send("+OK over IPv6")
                 .Expect("CAPA")
                 .Send("-ERR")
                 .Expect("USER joe")
                 .Send("+OK")
                 .Expect("PASS pw")
                 .Send("-ERR that was IPv6");
         },
     .box = "TLSCAFILE=ca.pem\nPOP3TLS=TLS\n",
     .expected = "Error (getmail): Pass. (Error=-ERR that was IPv6)",
     .ipv6 = true},
};

void PrintTo(const Hostile& h, std::ostream* os) {
    *os << h.name;
}

class HostileInput : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileInput, EndsWithAClearErrorAndNothingRawOnTheTerminal) {
    const Hostile& h = GetParam();
    std::optional<testing::ScriptServer> server;
#ifdef __SANITIZE_ADDRESS__
    if (h.memoryMiB) GTEST_SKIP() << "the sanitizer needs an address space without limit";
#endif
    if (h.ipv6 && FreeLoopbackPort6() == 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
    // The box file, for the server on this port.
    auto boxFor = [&](const std::string& port) {
        std::string box = h.box;
        const std::string host = h.ipv6 ? "[::1]" : "127.0.0.1";
        const std::string first[] = {"POP3SERVER=" + host + "\nPOP3PORT=" + port +
                                         "\nPOP3USER=joe\nPOP3PASS=pw\nPOP3TIMEOUT=5\n",
                                     "SMTPSERVER=" + host + "\nSMTPPORT=" + port + "\n",
                                     "NNTPSERVER=" + host + "\nNNTPPORT=" + port + "\n"};
        if (!port.empty()) box = first[static_cast<int>(h.protocol)] + box;
        if (auto at = box.find("{stranger-pin}"); at != std::string::npos)
            box.replace(at, 14, Fingerprint(Tls().stranger.cert));
        return box;
    };
    if (h.server)
        server.emplace(h.server(), std::chrono::seconds(h.seconds + 2),
                       h.ipv6 ? ScriptServer::On::V6 : ScriptServer::On::V4);
    const std::string box = boxFor(server ? server->PortText() : "");
    testing::TempTree t;
    t.MakeDir("spool");
    if (h.protocol == Protocol::Smtp)
        t.Write("spool/m0001.out", "HELO r\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n"
                                   "Subject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n");
    t.Write("qvdesk.cfg", "");
    t.Write("BOX1.bfg", box);
    if (!h.colours.empty()) t.Write("qvdesk.col", h.colours);
    if (!h.rc.empty()) t.Write("BOX1.rc", h.rc);
    for (std::size_t i = 0; i < h.postings.size(); ++i)
        t.Write("spool/n000" + std::to_string(i + 1) + ".out", h.postings[i]);
    if (box.find("TLSCAFILE") != std::string::npos)
        t.Write("ca.pem", testing::TempTree::ReadAny(Tls().pki.CaFile()));
    auto start = std::chrono::steady_clock::now();
    const std::string limit = "ulimit -v " + std::to_string(h.memoryMiB << 10) + "; ";
    auto r = testing::RunProgram("/bin/sh",
                                 {"-c", (h.memoryMiB ? limit : "") + "exec \"$0\" \"$@\"",
                                  BRIX_BINARY, "box1.bfg", h.verbose ? "-v" : "-debug", "-debug9"},
                                 {"QV=" + t.Path()});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(h.seconds));
    EXPECT_LT(r.exitCode, 128) << "ended by a signal";
    // A job's error line is the run's failure.
    if (h.expected.starts_with("Error (")) {
        EXPECT_EQ(r.exitCode, 105);
    }
    if (h.exitCode >= 0) {
        EXPECT_EQ(r.exitCode, h.exitCode) << t.Read("qv-ppp.log");
    }
    if (h.played) {
        EXPECT_TRUE(server->Passed()) << server->Report();
    }
    if (h.after) h.after(t);
    if (h.next) {
        testing::ScriptServer again(h.next());
        t.Write("BOX1.bfg", boxFor(again.PortText()));
        auto second = testing::RunBrix({"box1.bfg", "-v"}, {"QV=" + t.Path()});
        EXPECT_EQ(second.exitCode, 0) << t.Read("qv-ppp.log");
        EXPECT_TRUE(again.Passed()) << again.Report();
        std::string batches;
        for (const auto& e : std::filesystem::directory_iterator(t.Path() + "spool"))
            if (e.path().extension() == ".msg") batches += t.ReadAny(e.path());
        std::set<std::string> ids;
        const std::string tag = "\nMessage-ID: ";
        for (std::size_t at = batches.find(tag); at != std::string::npos;
             at = batches.find(tag, at + 1))
            EXPECT_TRUE(ids.insert(batches.substr(at, batches.find('\n', at + 1) - at)).second)
                << batches;
    }
    std::string log = t.Read("qv-ppp.log");
    EXPECT_EQ((log + t.Read("BOX1.log") + r.output).find("fr0m-cmd"), std::string::npos);
    EXPECT_NE(log.find(h.expected), std::string::npos) << log << "\n---\n" << r.output;
    if (!h.never.empty()) {
        EXPECT_EQ(server->Received().find(h.never), std::string::npos);
    }
    for (char c : r.output) {
        auto u = static_cast<unsigned char>(c);
        ASSERT_TRUE(u >= 0x20 || c == '\n' || c == '\r' || c == '\t')
            << "control byte " << int(u) << " reached the terminal";
    }
    // Nothing half-written stays in the spool (a posting's marker may: an
    // answer that cannot be read may have been an acceptance).
    for (const auto& e : std::filesystem::directory_iterator(t.Path() + "spool"))
        EXPECT_TRUE(e.path().extension() == ".msg" || e.path().extension() == ".out" ||
                    e.path().extension() == ".sent")
            << e.path();
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileInput, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& info) {
                             return std::string(info.param.name);
                         });

// Raw deflate (RFC 1951) of text, as NNTP's COMPRESS DEFLATE sends it.
std::string Deflated(const std::string& text) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// A deflate bomb: 16 million empty overview lines in one answer, 64 KiB on
// the wire. The answer held in memory stops at its bound of lines, so the
// run's peak memory, as the kernel counts it, stays far below what the
// lines would take held whole, and the job ends with its error.
TEST(DeflateBomb, AnAnswerOfSixteenMillionEmptyLinesStopsAtItsBound) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's own memory would be measured";
#endif
    std::string answer = "211 16000000 1 16000000 de.a\r\n224 overview\r\n";
    answer.reserve(answer.size() + (32u << 20) + 3);
    for (int i = 0; i < 16'000'000; ++i)
        answer += "\r\n";
    answer += ".\r\n";
    const std::string bomb = Deflated(answer);
    answer = {};
    Script s = Script().Send("200 news").Expect("CAPABILITIES");
    s.SendData("101 capabilities", {"VERSION 2", "COMPRESS DEFLATE"});
    ScriptServer server(s.Expect("COMPRESS DEFLATE").Send("206 on").SendRaw(bomb),
                        std::chrono::seconds(60));
    testing::TempTree t;
    t.MakeDir("spool");
    t.Write("qvdesk.cfg", "");
    t.Write("BOX1.rc", "de.a 0\n");
    t.Write("BOX1.bfg", "NNTPSERVER=127.0.0.1\nNNTPPORT=" + server.PortText() +
                            "\nNNTPNEWMAX=20000000\nNNTPCOMPRESS=J\n");
    pid_t pid = testing::Spawn(BRIX_BINARY, {"box1.bfg", "-v"}, {"QV=" + t.Path()}, "", -1);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    EXPECT_EQ(WEXITSTATUS(status), 105);
    EXPECT_LT(usage.ru_maxrss, 160 * 1024) << "KiB";
    std::printf("peak %ld KiB\n", usage.ru_maxrss);
    EXPECT_NE(t.Read("qv-ppp.log").find("Error (getnews): ReadLn. (Error=90)"), std::string::npos)
        << t.Read("qv-ppp.log");
}

// ---------------------------------------------------------- connecting

std::string ReadLine(TTCPClientSocket& s) {
    std::string line;
    s.ReadLn(line);
    return line;
}

// A name with several addresses, the first of which refuse.
struct SeveralAddresses {
    SeveralAddresses(std::vector<int> ports) {
        SetHostResolver(
            [ports](const std::string&, std::uint16_t, std::vector<SocketAddress>& out) {
                for (int port : ports) {
                    SocketAddress a;
                    DottedAddress("127.0.0.1", htons(static_cast<std::uint16_t>(port)), a);
                    out.push_back(a);
                }
                return 0;
            });
    }
    ~SeveralAddresses() { SetHostResolver(nullptr); }
};

TEST(BufSocket, EveryAddressIsTriedAndFailuresNameHostAndPortOrTheUnknownName) {
    std::string port = std::to_string(FreeLoopbackPort()), refused = std::to_string(ECONNREFUSED);
    TBufTCPClientSocket s;
    EXPECT_EQ(RaisedMessage<ETCPSocket>([&] { s.Connect("127.0.0.1", port); }),
              "Connect: Cannot connect to 127.0.0.1:" + port + ". (Error=" + refused + ")");
    {
        ScriptServer server(Script().Send("third time lucky"));
        SeveralAddresses addresses({FreeLoopbackPort(), FreeLoopbackPort(), server.Port()});
        s.Connect("multi.example", "7");
        EXPECT_EQ(ReadLine(s), "third time lucky");
        s.Disconnect();
    }
    // A label longer than 63 characters cannot be put into a DNS query, so
    // the resolver fails without sending anything; the message shows its code.
    std::string host = std::string(64, 'n') + ".invalid";
    std::string message = RaisedMessage<ETCPClientSocket>([&] { s.Connect(host, "110"); });
    EXPECT_EQ(message.rfind("Connect: Host name " + host + " unknown.. (Error=-", 0), 0u)
        << message;
}

// ----------------------------------------------------------------------
// Proxies.

using Kind = ScriptProxy::Kind;
using Step = ScriptProxy::Step;
using PFault = ScriptProxy::Fault;

// The proxy key's value: the three forms, a user, and each mistake named.
TEST(ProxyKey, TheThreeFormsAndEveryMistakeNamed) {
    struct Row {
        std::string value;
        TProxyKind kind;
        std::string host, port, user, problem;
    } rows[] = {
        {"socks5://127.0.0.1:1080", TProxyKind::Socks5, "127.0.0.1", "1080", "", ""},
        {"SOCKS5H://tor@localhost:9050/", TProxyKind::Socks5, "localhost", "9050", "tor", ""},
        {"http://me@proxy.example:3128", TProxyKind::Http, "proxy.example", "3128", "me", ""},
        {"http://[::1]:8080", TProxyKind::Http, "::1", "8080", "", ""},
        {"ftp://h:1", TProxyKind::None, "", "", "",
         "unknown kind of proxy ftp:// (write socks5://host:port, socks5h://host:port or "
         "http://host:port)"},
        {"h:1080", TProxyKind::None, "", "", "",
         "h:1080 names no kind of proxy: write socks5://host:port, socks5h://host:port or "
         "http://host:port"},
        {"socks5://h", TProxyKind::None, "", "", "",
         "socks5://h has no port (write socks5://host:port, socks5h://host:port or "
         "http://host:port)"},
        {"socks5://h:", TProxyKind::None, "", "", "", "socks5://h: has no port (write "},
        {"socks5://h:x80", TProxyKind::None, "", "", "",
         "x80 is no port of the proxy (a number from 1 to 65535)"},
        {"socks5://h:70000", TProxyKind::None, "", "", "", "70000 is no port of the proxy"},
        {"socks5://:80", TProxyKind::None, "", "", "", "socks5://:80 has no host name"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        TProxy p;
        std::string problem;
        const bool ok = ParseProxy(row.value, p, problem);
        EXPECT_EQ(ok, row.problem.empty());
        if (!ok) {
            EXPECT_TRUE(problem.starts_with(row.problem)) << problem;
            continue;
        }
        EXPECT_EQ(p.Kind, row.kind);
        EXPECT_EQ(p.Host, row.host);
        EXPECT_EQ(p.Port, row.port);
        EXPECT_EQ(p.User, row.user);
    }
}

// The requests byte for byte: a name goes as a name, an address as one.
TEST(ProxyKey, RequestsCarryTheServerAsTheBoxNamesIt) {
    EXPECT_EQ(Socks5Request("pop.example", 110),
              std::string("\x05\x01\x00\x03\x0bpop.example\x00\x6e", 18));
    EXPECT_EQ(Socks5Request("10.1.2.3", 995),
              std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x03\xe3", 10));
    EXPECT_EQ(Socks5Request("[::1]", 119), std::string("\x05\x01\x00\x04", 4) +
                                               std::string(15, '\0') + "\x01" +
                                               std::string("\x00\x77", 2));
    EXPECT_EQ(Socks5Login("joe", "pw"), std::string("\x01\x03joe\x02pw", 8));
    EXPECT_EQ(HttpConnectRequest("::1", "119", "", ""),
              "CONNECT [::1]:119 HTTP/1.1\r\nHost: [::1]:119\r\n\r\n");
    EXPECT_EQ(HttpConnectRequest("news.example", "563", "Aladdin", "open sesame"),
              "CONNECT news.example:563 HTTP/1.1\r\nHost: news.example:563\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

// Notes each name asked of the local resolver while it lives; it knows
// only the proxy's name, as 127.0.0.1.
struct CountedLookUps {
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
    CountedLookUps() {
        SetHostResolver([asked = asked](const std::string& host, std::uint16_t portNet,
                                        std::vector<SocketAddress>& out) {
            asked->push_back(host);
            if (host != "socks.brix-test.invalid") return EAI_NONAME;
            out.resize(1);
            return DottedAddress("127.0.0.1", portNet, out[0]) ? 0 : EAI_FAIL;
        });
    }
    ~CountedLookUps() { SetHostResolver(nullptr); }
};

// Whatever the proxy sends along with its last answer is the server's: a
// bound address of each type, read whole, and an HTTP head, taken up to
// its empty line. The proxy's name is looked up as any host's, the
// server's never.
TEST(Proxy, TheServersFirstBytesThatRideWithTheProxysAnswerAreKept) {
    struct Row {
        Kind kind;
        std::uint8_t boundType;
        std::string asked;
    } rows[] = {
        {Kind::Socks5, 1, "name pop.brix-test.invalid:110"},
        {Kind::Socks5, 3, "name pop.brix-test.invalid:110"},
        {Kind::Socks5, 4, "name pop.brix-test.invalid:110"},
        {Kind::Http, 1, "CONNECT pop.brix-test.invalid:110 HTTP/1.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.asked + " bound type " + std::to_string(row.boundType));
        ScriptServer server(Script().Send("+OK ready").Expect("QUIT").Send("+OK bye"));
        ScriptProxy proxy(
            {.kind = row.kind, .targetPort = server.Port(), .boundType = row.boundType});
        CountedLookUps lookUps;
        TBufTCPClientSocket s;
        s.Timeout = 5000;
        std::string problem;
        ASSERT_TRUE(ParseProxy(proxy.Url(), s.Proxy, problem)) << problem;
        s.Proxy.Host = "socks.brix-test.invalid";
        s.Connect("pop.brix-test.invalid", "pop3");
        EXPECT_EQ(s.HostName, "pop.brix-test.invalid");
        EXPECT_FALSE(s.PeerIsLoopback());
        std::string line;
        s.ReadLn(line);
        EXPECT_EQ(line, "+OK ready");
        s.WriteLn("QUIT");
        s.ReadLn(line);
        EXPECT_EQ(line, "+OK bye");
        s.Disconnect();
        EXPECT_EQ(*lookUps.asked, std::vector<std::string>{"socks.brix-test.invalid"});
        EXPECT_EQ(proxy.Requests(), std::vector<std::string>{row.asked});
        EXPECT_TRUE(server.Passed()) << server.Report();
    }
}

// Each refusal in the proxy's own words, naming the server asked for; a
// proxy that cannot be reached, or whose answer has no end.
TEST(Proxy, RefusalsSayWhoRefusedAndWhy) {
    const std::string closed = std::to_string(FreeLoopbackPort());
    struct Row {
        ScriptProxy::Options options;
        std::string user;
        std::string expected; // after "Proxy 127.0.0.1:port: "
    };
    std::vector<Row> rows;
    // RFC 1928's reply codes, each by its own name.
    const char* const names[] = {
        "general SOCKS server failure", "connection not allowed by ruleset",
        "Network unreachable",          "Host unreachable",
        "Connection refused",           "TTL expired",
        "Command not supported",        "Address type not supported"};
    for (std::uint8_t code = 1; code <= 8; ++code)
        rows.push_back({{.step = Step::Reply, .replyCode = code},
                        "",
                        "SOCKS5 connect to pop.example:110: " + std::string(names[code - 1]) +
                            ". (Error=reply " + std::to_string(code) + ")"});
    rows.insert(
        rows.end(),
        {
            {{.user = "joe", .password = "right"},
             "joe",
             "the proxy refused the login of joe (check the user and PROXYPASS or PROXYPASSCMD). "
             "(Error=status 1)"},
            {{.user = "joe", .password = "pw"},
             "",
             "the proxy wants a login: give the user in the proxy key (socks5://user@host:port) "
             "and "
             "its password. (Error=no acceptable methods)"},
            {{.kind = Kind::Http, .user = "joe", .password = "pw"},
             "",
             "HTTP CONNECT pop.example:110: the proxy wants a login: give the user in the proxy "
             "key "
             "(http://user@host:port). (Error=HTTP/1.1 407 Proxy Authentication Required)"},
            {{.kind = Kind::Http, .step = Step::HttpHead, .refusal = "HTTP/1.0 502 Bad Gateway"},
             "",
             "HTTP CONNECT pop.example:110 refused. (Error=HTTP/1.0 502 Bad Gateway)"},
            {{.kind = Kind::Http, .step = Step::HttpHead, .fault = PFault::Endless},
             "",
             "HTTP CONNECT pop.example:110: the proxy's answer has no end. (Error=" +
                 std::to_string(EMSGSIZE) + ")"},
            {{.kind = Kind::Http, .step = Step::HttpHead, .refusal = "SSH-2.0-OpenSSH_9.2"},
             "",
             "HTTP CONNECT pop.example:110: this is no HTTP proxy. (Error=SSH-2.0-OpenSSH_9.2)"},
        });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        ScriptProxy proxy(row.options);
        TBufTCPClientSocket s;
        s.Timeout = 5000;
        s.Proxy = {row.options.kind == Kind::Http ? TProxyKind::Http : TProxyKind::Socks5,
                   "127.0.0.1", proxy.PortText(), row.user, "wrong"};
        EXPECT_EQ(RaisedMessage<ETCPClientSocket>([&] { s.Connect("pop.example", "110"); }),
                  "Proxy 127.0.0.1:" + proxy.PortText() + ": " + row.expected);
    }
    TBufTCPClientSocket s;
    s.Proxy = {TProxyKind::Socks5, "127.0.0.1", closed, "", ""};
    EXPECT_EQ(RaisedMessage<ETCPSocket>([&] { s.Connect("pop.example", "110"); }),
              "Proxy 127.0.0.1:" + closed +
                  ": Cannot connect to the proxy (asked for pop.example:110). (Error=" +
                  std::to_string(ECONNREFUSED) + ")");
}

// Through the program: a server whose name only the proxy knows, with
// TLS from the first byte checked against that name (not the proxy's),
// and the proxy's login; the mail is fetched and the log says the way.
// Two accounts, the second reached ahead of its turn: each connection
// logs in to the proxy with the password of its command.
TEST(Proxy, ANameOnlyTheProxyKnowsIsReachedOverTlsForTheServersName) {
    const auto& pair = Tls().proxied;
    auto mailbox = [&](const std::string& subject) {
        return UpToStat(Script().StartTls(pair.cert, pair.key))
            .Send("+OK 1 20")
            .Expect("UIDL")
            .SendLines({"+OK", "1 " + subject, "."})
            .Expect("RETR 1")
            .SendData("+OK", {"Subject: " + subject, "", "tunnel"})
            .Expect("QUIT")
            .Send("+OK bye");
    };
    ScriptServer server(mailbox("through")), second(mailbox("second"));
    ScriptProxy proxy({.user = "tor",
                       .password = "s3cret",
                       .targetPort = server.Port(),
                       .routes = {{"name pop.brix-test.invalid:996", second.Port()}}});
    TempTree t;
    t.MakeDir("spool");
    t.Write("qvdesk.cfg", "");
    t.Write("ca.pem", TempTree::ReadAny(Tls().pki.CaFile()));
    t.Write("BOX1.bfg", "POP3SERVER=pop.brix-test.invalid pop.brix-test.invalid\nPOP3PORT=995 "
                        "996\nPOP3USER=joe joe\nPOP3PASS=pw pw\nPOP3TLS=TLS TLS\n"
                        "TLSCAFILE=ca.pem\nPOP3TIMEOUT=5\nPROXY=socks5h://tor@127.0.0.1:" +
                            proxy.PortText() + "\nPROXYPASSCMD=echo s3cret\n");
    const auto r = RunBrix({"box1.bfg", "-v", "-debug"}, {"QV=" + t.Path()});
    EXPECT_EQ(r.exitCode, 0) << r.output << t.Read("qv-ppp.log");
    EXPECT_TRUE(server.Passed()) << server.Report();
    EXPECT_TRUE(second.Passed()) << second.Report();
    std::vector<std::string> requests = proxy.Requests();
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{"name pop.brix-test.invalid:995",
                                                  "name pop.brix-test.invalid:996"}));
    EXPECT_EQ(proxy.Logins(), (std::vector<std::string>{"tor:s3cret", "tor:s3cret"}));
    std::string fetched;
    for (const auto& e : std::filesystem::directory_iterator(t.Path() + "spool"))
        fetched += t.ReadAny(e.path());
    EXPECT_NE(fetched.find("Subject: through"), std::string::npos) << fetched;
    EXPECT_NE(fetched.find("Subject: second"), std::string::npos) << fetched;
    const std::string via = " via SOCKS5 proxy 127.0.0.1:" + proxy.PortText();
    EXPECT_NE(t.Read("qv-ppp.log").find("POP3: pop.brix-test.invalid:995" + via), std::string::npos)
        << t.Read("qv-ppp.log");
    EXPECT_NE(t.Read("BOX1.log").find("getmail pop.brix-test.invalid:995" + via), std::string::npos)
        << t.Read("BOX1.log");
}

} // namespace
} // namespace brix
