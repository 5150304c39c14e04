// silent_dns PROGRAM [ARGS...]: runs PROGRAM with a name server that never answers. In a private
// mount namespace, resolv.conf names a UDP socket on a random 127.x.y.z that this process binds
// and never reads, nsswitch.conf sends host look-ups to the hosts file and then to that server,
// and the hosts file keeps the machine's own entries (localhost and loopback addresses still
// resolve). The socket is handed on to PROGRAM (and its children), so it stays silent for as long
// as they run. PROGRAM sees TAVRIX_SILENT_DNS=<address> and TAVRIX_SILENT_DNS_FD=<the socket>
// (a test can answer what is waiting, see testing/silent_dns.h); where the namespace cannot be made (no
// root, no unshare) it runs all the same with TAVRIX_SILENT_DNS_MISSING=<why> instead, and its
// tests skip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {
std::string Errno(const char* what) { return std::string(what) + ": " + strerror(errno); }

// A UDP socket on port 53 of a random loopback address that nobody else uses; -1 on failure.
int BindSilentServer(std::string* address, std::string* why) {
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> part(1, 254);
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);  // inherited by the program: not close-on-exec
    if (fd < 0) {
      *why = Errno("socket");
      return -1;
    }
    char text[32];
    snprintf(text, sizeof text, "127.%d.%d.%d", part(random), part(random), part(random));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, text, &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      *address = text;
      return fd;
    }
    *why = Errno("bind to port 53");
    close(fd);
    if (errno != EADDRINUSE) return -1;
  }
  return -1;
}

std::string ReadAll(const char* path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Writes `text` to a fresh file in `dir` and mounts it over `target` (this namespace only). The
// file is unlinked at once: the mount keeps it.
bool Cover(const std::string& dir, const char* target, const std::string& text, std::string* why) {
  const std::string path = dir + "/" + std::string(strrchr(target, '/') + 1);
  {
    std::ofstream out(path);
    out << text;
    if (!out.flush()) {
      *why = "cannot write " + path;
      return false;
    }
  }
  chmod(path.c_str(), 0644);
  const bool mounted = mount(path.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
  if (!mounted) *why = Errno((std::string("bind mount over ") + target).c_str());
  unlink(path.c_str());
  return mounted;
}

// The private namespace with the silent configuration; empty on success, else why not.
std::string MakeSilentNamespace(const std::string& address) {
  // Read before the namespace covers it. Loopback's IPv6 name too, else an IPv6 look-up of
  // localhost would go to the silent server.
  std::string hosts = ReadAll("/etc/hosts");
  if (!hosts.empty() && hosts.back() != '\n') hosts += '\n';
  hosts += "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
  if (unshare(CLONE_NEWNS) != 0) return Errno("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Errno("making the mounts private");
  char dir[] = "/tmp/silent_dns.XXXXXX";
  if (!mkdtemp(dir)) return Errno("mkdtemp");
  std::string why;
  // The longest waits glibc allows: each look-up goes unanswered for minutes.
  const bool covered =
      Cover(dir, "/etc/resolv.conf",
            "nameserver " + address + "\noptions timeout:30 attempts:5\n", &why) &&
      Cover(dir, "/etc/nsswitch.conf",
            "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\nnetworks: files\n"
            "protocols: files\nservices: files\nethers: files\nrpc: files\n",
            &why) &&
      Cover(dir, "/etc/hosts", hosts, &why);
  rmdir(dir);
  if (!covered) return why;
  // A caching daemon would answer from the machine's own name server: its socket is hidden.
  std::string hidden;
  for (const char* nscd : {"/run/nscd", "/var/run/nscd"}) {
    char real[PATH_MAX];
    if (!realpath(nscd, real) || hidden == real) continue;  // /var/run is often /run
    struct stat st;
    if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (mount("none", real, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=16k") != 0)
      return Errno("hiding the name-service cache");
    hidden = real;
  }
  return std::string();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: silent_dns PROGRAM [ARGS...]\n");
    return 2;
  }
  std::string why, address;
  int fd = -1;
  if (geteuid() != 0) {
    why = "needs root for a private mount namespace";
  } else if ((fd = BindSilentServer(&address, &why)) >= 0) {
    why = MakeSilentNamespace(address);
  }
  if (why.empty()) {
    setenv("TAVRIX_SILENT_DNS", address.c_str(), 1);
    setenv("TAVRIX_SILENT_DNS_FD", std::to_string(fd).c_str(), 1);
    unsetenv("TAVRIX_SILENT_DNS_MISSING");
  } else {
    setenv("TAVRIX_SILENT_DNS_MISSING", why.c_str(), 1);
    unsetenv("TAVRIX_SILENT_DNS");
    unsetenv("TAVRIX_SILENT_DNS_FD");
  }
  execvp(argv[1], argv + 1);
  fprintf(stderr, "silent_dns: cannot run %s: %s\n", argv[1], strerror(errno));
  return 127;
}
