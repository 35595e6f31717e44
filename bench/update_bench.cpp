// The updater's download and signature check against the service double on loopback, beside `curl -o` followed by
// `minisign -V` on the same artefact from the same server, in one run. Files go to a tmpfs folder when /dev/shm
// exists.
//
//   update_bench --quick      a 32 MiB update; exits non-zero unless it verifies and a one-byte change is refused.
//   update_bench [--mib N]    an update of N MiB (256 by default): both times and their ratio (goal >= 1.0x).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/api/fakefarm.hpp"
#include "api/api_client.hpp"
#include "updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vlx;
using Clock = std::chrono::steady_clock;

// A file that can't be opened gives an empty string rather than an error, since the failed stream
// has nothing to copy.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Standard alphabet with '=' padding and no line breaks. Bytes go through unsigned char first: a
// negative char would sign-extend into the high bits and push v >> 18 past the end of the
// alphabet.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, placed at the top of the 24-bit group. The single byte 0x4D gives
    // v = 0x4D0000, indices 19 and 16, hence "TQ==".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], rest == 2 ? kAlphabet[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

// Everything written by a run lives under dir, which main removes at the end; key_dir points into
// the source tree and must stay outside it. The signature is the raw text of the .minisig file:
// baseline() writes it out as it is, offer() encodes it.
struct Setup {
  fs::path dir;
  fs::path artefact;
  fs::path key_dir;
  std::string signature;
};

Setup prepare(std::uint64_t mib) {
  std::random_device rd;
  Setup s;
  s.dir = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
          ("vlx-updbench-" + std::to_string(rd()));
  fs::create_directories(s.dir);
  s.artefact = s.dir / "artefact";
  // The fixed seed makes the artefact's bytes the same in every run of a given size.
  std::mt19937_64 gen(7);
  // 131072 words of 8 bytes, so each pass of the loop below writes exactly 1 MiB.
  std::vector<std::uint64_t> block((1 << 20) / 8);
  std::ofstream out(s.artefact, std::ios::binary);
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (auto& v : block) v = gen();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  // Flushes the tail of the stream's buffer; minisign, a separate process, would otherwise sign a
  // shorter file.
  out.close();
  s.key_dir = testing::source_dir() / "tests/fixtures/update-key";
  const std::string command = "minisign -S -s '" + (s.key_dir / "minisign.key").string() + "' -m '" +
                              s.artefact.string() + "' -t bench >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "minisign could not sign the artefact (scripts/setup-deps installs it)\n");
    std::exit(2);
  }
  s.signature = read_file(s.artefact.string() + ".minisig");
  return s;
}

// The version given here is below the 0.2.0 that offer() announces, so the check has an update to
// find. The key is the whole .pub file in base64, its comment line included.
updater::UpdaterConfig config(testing::FakeFarm& farm, const Setup& s) {
  updater::UpdaterConfig c;
  c.endpoint = farm.api_base() + "/updates/linux/x86_64?current_version=0.1.50";
  c.pubkey = base64(read_file(s.key_dir / "minisign.pub"));
  c.current_version = "0.1.50";
  c.program = s.dir / "program";
  c.work_dir = s.dir / "work";
  c.allow_loopback_http = true;
  return c;
}

// Our download and check, in seconds; false when it was refused.
std::pair<double, bool> ours(Runtime& runtime, testing::FakeFarm& farm, const Setup& s) {
  auto http = api::build_shared_http_client();
  if (!http) std::exit(2);
  updater::Updater updater(config(farm, s), *http);
  // Building the client and the updater stays outside the measured time; the check's round trip is
  // inside it, along with the download and verification.
  const auto start = Clock::now();
  auto info = block_on(runtime.executor(), updater.check());
  // A failed check and a check that found no update both count as refused.
  if (!info || !*info) return {0, false};
  auto done = block_on(runtime.executor(), updater.download(**info, nullptr));
  return {std::chrono::duration<double>(Clock::now() - start).count(), static_cast<bool>(done)};
}

double baseline(testing::FakeFarm& farm, const Setup& s) {
  const fs::path out = s.dir / "curl-artefact";
  { std::ofstream(out.string() + ".minisig") << s.signature; }
  // Dropping the last seven characters of api_base() leaves the server's root, so this must follow
  // if the API prefix changes length. minisign runs only after curl succeeds, and finds the
  // signature written above by its default name, the file's name plus .minisig.
  const std::string command = "curl -s --noproxy '*' -o '" + out.string() + "' '" + farm.api_base().substr(0, farm.api_base().size() - 7) +
                              "/updates/artefact' && minisign -V -q -p '" + (s.key_dir / "minisign.pub").string() +
                              "' -m '" + out.string() + "'";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "the baseline failed: %s\n", command.c_str());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The signature always belongs to the unmodified artefact, so whatever `serve` does to the bytes
// has to show up as a mismatch.
void offer(testing::FakeFarm& farm, const Setup& s, const char* serve) {
  farm.control("updates", nlohmann::json{{"version", "0.2.0"}, {"file", s.artefact.string()}, {"serve", serve},
                                         {"signature", base64(s.signature)}});
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the double starts and prepare() looks for the key; the final 0 keeps a value
  // already set in the environment.
  setenv("VLX_SOURCE_DIR", VLX_BENCH_SOURCE_DIR, 0);
  bool quick = false;
  std::uint64_t mib = 256;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") quick = true;
    else if (arg == "--mib" && i + 1 < argc) mib = std::stoull(argv[++i]);
  }
  // Overrides --mib wherever it stood on the command line.
  if (quick) mib = 32;
  Runtime runtime(2, 2);
  testing::FakeFarm farm;
  const Setup s = prepare(mib);
  offer(farm, s, "whole");
  int status = 0;
  if (quick) {
    const bool good = ours(runtime, farm, s).second;
    offer(farm, s, "flip-byte");
    const bool spoiled = ours(runtime, farm, s).second;
    std::printf("update of %llu MiB: verified %s, one changed byte refused %s\n",
                static_cast<unsigned long long>(mib), good ? "yes" : "NO", spoiled ? "NO" : "yes");
    status = good && !spoiled ? 0 : 1;
  } else {
    const double base = baseline(farm, s);
    const auto [secs, ok] = ours(runtime, farm, s);
    // MiB to 10^6 bytes: 256 MiB are 268.4 MB, which in 0.5 s print as 536.9 MB/s.
    const double mb = static_cast<double>(mib) * 1.048576;
    std::printf("update download + verify of %llu MiB\n", static_cast<unsigned long long>(mib));
    std::printf("  ours:                  %7.3f s  %8.1f MB/s%s\n", secs, mb / secs, ok ? "" : "  (REFUSED)");
    std::printf("  curl -o + minisign -V: %7.3f s  %8.1f MB/s\n", base, mb / base);
    // Above 1 means the updater was faster: 0.60 s against 0.50 s prints 1.20x. The ratio is only
    // reported; the exit status depends on ours() alone.
    std::printf("  ratio (baseline / ours): %.2fx (goal >= 1.0x)\n", base / secs);
    status = ok ? 0 : 1;
  }
  std::error_code ignored;
  fs::remove_all(s.dir, ignored);
  return status;
}
