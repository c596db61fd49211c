#pragma once
// Every time limit and size bound of the launcher, in one place. Tests shorten the time
// limits through Options (launcher.h), never by changing these values.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brindel {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Time limits.
struct Timeouts {
  Millis connect = 10s;            // TCP connection to the server
  Millis tlsHandshake = 10s;       // TLS handshake after it
  Millis responseHeaders = 30s;    // from the end of the request to the response headers
  Millis idleConnection = 30s;     // idle connection kept for reuse
  Millis errorBodyDrain = 1s;      // reading a refused answer's small body to keep its connection
  Millis manifestFetch = 60s;      // manifest.json + manifest.sig together
  Millis archiveInfoFetch = 30s;   // archive.json + archive.sig together
  Millis launcherInfoFetch = 30s;  // launcher.json + launcher.sig together
  Millis fileDownload = 900s;      // one client file
  Millis archiveDownload = 10800s; // the whole archive
  Millis launcherDownload = 900s;  // a launcher build
  Millis relayConnect = 10s;       // tunnel: TCP + TLS to the server
  Millis selfTestConnect = 5s;
  Millis selfTestRead = 10s;
  Millis dataHeaderRead = 5s;      // data server: request headers
  Millis dataRequestRead = 10s;    // data server: whole request
  Millis dataWrite = 60s;          // data server: one response
  Millis dataIdle = 60s;           // data server: idle keep-alive connection
  Millis selfTestData = 5s;        // data self-test, whole request
  Millis newsFetch = 10s;          // annonce.txt + nouveautes.json together
  Millis patchInfoFetch = 30s;     // patch.json + patch.sig together
  Millis signedRefetchPause = 3s;  // before fetching again a document whose signature did not match
                                   // it: a publication switching between the two requests
  Millis folderLock = 3s;          // a start waiting for the base folder's lock: the build it
                                   // replaces lets go just after starting it
};

// Patches of large client files from their chunk indexes: what tests shorten (through
// Options) to work on small files.
struct PatchBounds {
  std::int64_t minFileSize = 4'194'304;  // 4 MiB: smaller files get no index and are fetched whole
  std::int64_t requestMax = 1'048'576;   // adjacent missing chunks coalesced into one Range up to this
};

// The web view's environment and controller, created together when the window opens; past
// it the fallback window takes over.
inline constexpr Millis kWebViewCreateWait = 20s;
// A web process that dies again this soon after the last death is not brought back a second
// time: the run goes on without the page.
inline constexpr Millis kWebViewRestartWindow = 60s;

// Sizes and counts.
inline constexpr std::int64_t kManifestLimit = 16'777'216;
inline constexpr std::int64_t kSignatureLimit = 64;
inline constexpr std::int64_t kDescriptionLimit = 4'096;  // archive.json, launcher.json
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kMaxManifestFiles = 50'000;
inline constexpr std::int64_t kMaxFileSize = 2'147'483'648;       // 2 GiB
inline constexpr std::int64_t kMaxArchiveSize = 4'294'967'296;    // 4 GiB
inline constexpr std::int64_t kMaxLauncherSize = 67'108'864;      // 64 MiB
inline constexpr std::size_t kMaxPathBytes = 255;
inline constexpr std::size_t kMaxPathComponents = 8;
inline constexpr int kVerifyWorkers = 4;
inline constexpr std::size_t kVerifyRun = 256;        // consecutive manifest entries a verification worker takes at once
inline constexpr int kDownloadWorkers = 16;
inline constexpr int kStateEncoders = 4;              // threads formatting a large state file, one slice each
inline constexpr std::size_t kSlicedFrom = 4'096;     // items from which a pass over a list is split across threads
inline constexpr int kExtractWorkers = 4;              // archive entries extracted at once, one archive handle each
inline constexpr std::size_t kArchiveThreshold = 300;  // missing files that make the archive worth it
inline constexpr int kProgressEvery = 500;             // verification progress every N files
inline constexpr std::size_t kArchiveBuffer = 262'144; // 256 KiB
inline constexpr std::size_t kArchiveBlocks = 16;      // the received archive's ring between network and disk: 4 MiB
inline constexpr std::size_t kHashBuffer = 131'072;    // hashFile's read buffer, one per thread
inline constexpr int kIdleConnections = 16;
inline constexpr std::int64_t kErrorBodyDrain = 16'384;  // refused answer's body read to keep its connection
inline constexpr std::size_t kDataMaxHeader = 8'192;
inline constexpr std::size_t kRelayBuffer = 65'536;   // a tunnel relay's buffer in each direction: four TLS records a read
inline constexpr std::size_t kSelfTestReadBuffer = 64;
inline constexpr std::size_t kSelfTestDataLimit = 65'536;
inline constexpr std::int64_t kAnnouncementLimit = 1'024;  // annonce.txt
inline constexpr std::int64_t kNewsLimit = 65'536;         // nouveautes.json
inline constexpr std::size_t kAnnouncementChars = 300;     // code points shown, then "…"
inline constexpr std::size_t kNewsTitleChars = 120;        // code points shown, then "…"
inline constexpr std::size_t kNewsItems = 3;               // news items kept for the page

// Chunk indexes. The publisher cuts at 8 / 32 / 128 KiB, doubled while an index would pass
// 0.1 % of its file (content that cuts short, such as long runs of one byte).
inline constexpr std::uint32_t kChunkMin = 8'192;
inline constexpr std::uint32_t kChunkAvg = 32'768;
inline constexpr std::uint32_t kChunkMax = 131'072;
inline constexpr std::uint32_t kChunkAvgLargest = 1'048'576;  // the publisher doubles no further
inline constexpr std::uint32_t kMaxChunkBytes = 4'194'304;    // the largest max a launcher accepts
inline constexpr std::int64_t kPatchInfoLimit = 1'048'576;    // patch.json
inline constexpr std::int64_t kChunkIndexLimit = 8'388'608;   // one index: 2 GiB at 8 KiB chunks is 5 MiB
inline constexpr std::size_t kChunkScanBuffer = 4'194'304;    // reading a file to cut it: two such blocks
inline constexpr int kChunkHashThreads = 4;                   // hashing the chunks of one block
inline constexpr int kPatchProbes = 4;                        // probes of an old copy before it is read whole
inline constexpr std::int64_t kPatchProbeBytes = 1'048'576;   // each probe's length
inline constexpr int kPatchAhead = 16;                        // ranges of one file fetched ahead of its writer
inline constexpr std::int64_t kPatchHeld = 33'554'432;        // bytes of ranges held in memory, all files together

// The publisher (brindel-publish).
inline constexpr Millis kPublishLockWait = 120s;                // for another publication into the same folder
inline constexpr std::chrono::seconds kGenerationGrace = 600s;  // an old generation is kept this long after it
                                                                // stopped being served

// The launcher page.
inline constexpr Millis kProgressInterval = 50ms;  // one unchanged progress text at most this often
inline constexpr Millis kMinimizeDelay = 2s;       // from Play to the window's minimising

}  // namespace brindel
