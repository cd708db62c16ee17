// The folder of the state files runs out of space while the hub is away: new results are reported
// as not cached, the queue already on disk stays whole, and once space returns and a hub accepts,
// everything that was queued is delivered.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <thread>

#include "common/json/json.h"
#include "common/platform/files.h"
#include "test/faults/scenarios.h"

namespace kestrovan::faults {
namespace {

constexpr char kCacheName[] = "kestrovan-satellite-cache.json";
constexpr char kDiskSchedules[] =
    R"([{"id":"stamp","interval_seconds":1,"method":"stamp","params":null},)"
    R"({"id":"blob","interval_seconds":1,"method":"blob","params":null},)"
    R"({"id":"ping","interval_seconds":1,"method":"ping","params":{"host":"127.0.0.1","count":1}},)"
    R"({"id":"fail","interval_seconds":2,"method":"ping","params":{"host":"bad host;"}}])";

// A small tmpfs mounted for the scenario, detached when it goes (a satellite still working in it
// keeps it alive until it ends).
class SmallDisk {
 public:
  explicit SmallDisk(std::string dir) : dir_(std::move(dir)) {
    mkdir(dir_.c_str(), 0700);
    mounted_ =
        mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") == 0;
    if (!mounted_) error_ = ErrnoText(errno);
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Returns 0 when the file system cannot be queried, which fails the check that fills the disk
  // before a filler is written.
  uint64_t Free() const {
    struct statvfs s {};
    if (statvfs(dir_.c_str(), &s) != 0) return 0;
    return static_cast<uint64_t>(s.f_bavail) * s.f_bsize;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// The entries of the cache file as their encoded texts; nullopt when the file is missing or does
// not hold a JSON array.
std::optional<std::vector<std::string>> ReadQueue(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v.ok() || v->kind != json::Kind::kArray) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->array) {
    // Encoding the parsed entries again makes them comparable as text, whatever spacing the file
    // uses. One that cannot be encoded stays as an empty string, so that count and positions still
    // match the file.
    auto enc = json::Encode(e);
    out.push_back(enc.ok() ? *enc : "");
  }
  return out;
}

size_t LeftoverTempFiles(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    n += std::string(e->d_name).find(".tmp-") != std::string::npos;
  }
  closedir(d);
  return n;
}

}  // namespace

Figures DiskFull(const Options& opts) {
  Harness h("disk-full", opts);
  if (!h.Check(geteuid() == 0, "running as root, to mount a small tmpfs")) return h.fig();
  const std::string state = h.dir() + "/state";
  const std::string cache = state + "/" + kCacheName;
  const std::string filler = state + "/filler";
  // Declared after h and so destroyed before it, on early returns too: the tmpfs is detached
  // first, then the Harness stops the satellite and removes the folder.
  SmallDisk disk(state);
  if (!h.Check(disk.mounted(), "mount a 256k tmpfs: " + disk.error())) return h.fig();

  Hub* hub = h.StartHub();
  if (!hub || !h.Launch(hub->URL(), state)) return h.fig();
  if (!h.Check(h.WaitNewConnection(*hub, 0), "the satellite connects")) return h.fig();
  // Taken before the schedules exist, because the final comparison is made after they have ended.
  h.fig().before = h.Baseline();
  h.fig().hub_sent++;
  if (!h.CallSuccess(*hub, "sync_schedules", kDiskSchedules)) return h.fig();

  // The hub goes away; results pile up on the nearly full disk.
  hub->SetRefuseStatus(503);
  (void)hub->DropLatest();
  const uint64_t keep_free = 48 * 1024;
  uint64_t free_now = disk.Free();
  // The size test comes first because the subtraction is unsigned. With 200 KiB free, the filler
  // takes 152 KiB and 48 KiB remain.
  h.Check(free_now > keep_free &&
              WriteFileTruncate(filler, std::string(free_now - keep_free, 'f'), 0600).ok(),
          "fill the disk up to its last 48 KiB");
  // At one run a second, blob alone adds over a kilobyte each time, so 48 KiB should be used up in
  // about 48 seconds, inside the 60 allowed.
  auto first_fail = h.sat().WaitForLine("Failed to cache scheduled task ", 60s);
  if (!h.Check(first_fail.has_value(), "a result is reported as not cached")) return h.fig();
  std::string fail_line = h.sat().Messages()[*first_fail];
  h.fig().details.push_back("\"" + fail_line + "\"");
  h.Check(fail_line.find(": no space left on device") != std::string::npos,
          "the report carries the write error");
  auto at_full = ReadQueue(cache);
  h.Check(at_full.has_value(), "the cache file holds a valid queue when the disk is full");

  // Counting from here makes the six failures waited for new ones, so later is read after further
  // failed writes.
  size_t fails = h.sat().CountLines("Failed to cache scheduled task ");
  h.Check(
      hub->WaitFor(
          [&] { return h.sat().CountLines("Failed to cache scheduled task ") >= fails + 6; }, 30s),
      "results keep being reported as not cached while the disk stays full");
  auto later = ReadQueue(cache);
  // The earlier entries must form the front of the later queue, in the same order; entries added
  // behind them are allowed. The sizes are compared first because std::equal reads as many entries
  // from later as at_full holds.
  bool kept = at_full && later && later->size() >= at_full->size() &&
              std::equal(at_full->begin(), at_full->end(), later->begin());
  h.Check(kept, "the queue on the full disk keeps every entry it had");
  h.Check(LeftoverTempFiles(state) == 0, "failed writes leave no temporary file behind");
  size_t queued_at_full = later ? later->size() : 0;
  h.fig().details.push_back("queue on the full disk: " + std::to_string(queued_at_full) +
                            " entries, kept whole through " +
                            std::to_string(h.sat().CountLines("Failed to cache scheduled task ")) +
                            " failed writes");

  // Space returns: new results are cached again.
  h.Check(RemoveFile(filler).ok(), "free the space");
  size_t fails_at_free = h.sat().CountLines("Failed to cache scheduled task ");
  bool recovered = hub->WaitFor(
      [&] {
        auto q = ReadQueue(cache);
        // Four entries more than on the full disk, say 24 after 20, show that writes succeed
        // again.
        return q && q->size() >= queued_at_full + 4;
      },
      30s);
  h.Check(recovered, "new results are cached once space returns");
  // Failures up to this point are only reported; any after it fail the check on late_fails.
  size_t fails_at_recovery = h.sat().CountLines("Failed to cache scheduled task ");
  h.fig().details.push_back("results not cached while the space was being freed: " +
                            std::to_string(fails_at_recovery - fails_at_free));

  // The hub comes back: everything queued is delivered.
  size_t seen = hub->Connections().size();
  hub->SetRefuseStatus(0);
  h.Check(h.WaitNewConnection(*hub, seen, 45s), "the satellite reconnects");
  h.fig().hub_sent++;
  // Has to come before Account, which would count results still waiting in the queue as lost.
  h.StopSchedulesAndDrain(*hub, cache);
  size_t late_fails = h.sat().CountLines("Failed to cache scheduled task ") - fails_at_recovery;
  h.Check(late_fails == 0,
          "no result fails to cache once space has returned (" + std::to_string(late_fails) + ")");
  h.Account();
  std::set<std::string> delivered;
  // Encodes params the way ReadQueue encodes entries, so that the two can be matched as text.
  // Messages without params are passed over, and the set absorbs results delivered twice.
  for (const auto& m : h.AllMessages()) {
    auto v = json::Parse(m.payload);
    if (!v.ok() || v->kind != json::Kind::kObject) continue;
    auto p = v->object.find("params");
    if (p == v->object.end()) continue;
    auto enc = json::Encode(p->second);
    if (enc.ok()) delivered.insert(*enc);
  }
  size_t missing = 0;
  if (later) {
    // Checks later rather than at_full because it also covers entries added while the disk was
    // full. An entry kept as an empty string counts as missing, since delivered holds only
    // successful encodings.
    for (const auto& e : *later) missing += delivered.count(e) == 0;
  }
  h.Check(missing == 0, "every entry queued on the full disk is delivered (" +
                            std::to_string(missing) + " missing)");
  h.Check(h.fig().lost == 0, "no queued result lost");
  h.Check(h.fig().unknown == 0, "every result delivered was produced");
  // Has to run before StopSatellite, as the counts come from the live process. Polling gives
  // descriptors and threads time to go.
  h.fig().after = h.SettleTo(h.fig().before, 30s);
  h.Check(h.fig().after == h.fig().before,
          "descriptors, threads and children back to the baseline");
  h.StopSatellite();
  return h.fig();
}

}  // namespace kestrovan::faults
