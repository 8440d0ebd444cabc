// The causes found before the panel starts its own driver, each made real: a listener holding the port (the
// user's own program, another account's, this shop's driver), program files that cannot run, a disk mounted
// noexec, a missing serial device beside a stand-in sysfs tree, and a device node the user may not open.

#include "config/driver_config.hpp"
#include "driver/launcher.hpp"
#include "driver/start_check.hpp"
#include "driver/stopper.hpp"
#include "platform/log_tail.hpp"
#include "platform/serial_ports.hpp"
#include "platform/system_text.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Used as both the uid and the gid when a child drops root, and the device-permission messages
// expect this account to be named « nobody ».
constexpr uid_t kNobody = 65534;

// A socket listening on 127.0.0.1, held only by a `sleep 600` child (created by that child, as `account` when
// given). Killed and reaped when the object goes.
class HeldPort {
public:
    // The port number reaches the parent through the pipe, because the kernel picks it in the
    // child. If pipe2 fails, nothing is forked: pid_ stays -1 and port() stays 0.
    explicit HeldPort(std::optional<uid_t> account = std::nullopt) {
        // The parent reads ready[0] and the child writes ready[1]. O_CLOEXEC closes the child's
        // write end at exec, and that close is what ends the parent's wait below.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        // If fork fails it returns -1 and the code falls into the parent branch. The parent closes
        // the only write end, so the read gets EOF, port_ becomes 0, and the destructor skips kill
        // because pid_ is not positive.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // Groups are cleared and the gid is set before setuid, because once setuid drops root
            // the process may no longer change either. Any failure exits 126 before writing, so
            // the parent sees port 0.
            if (account && (::setgroups(0, nullptr) != 0 || ::setgid(*account) != 0 || ::setuid(*account) != 0))
                ::_exit(126);
            // The socket has no close-on-exec flag, so after exec the listener belongs to the
            // sleep process. The port check then reports sleep, not this test program.
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0); // inherited by sleep
            // Value-initialised, so sin_port is 0 and bind lets the kernel choose a free port.
            // getsockname then reads the chosen port back into the same struct.
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
                ::_exit(126);
            // ntohs turns the port into host order. It is then written as two raw bytes, which is
            // fine because both ends of the pipe run on the same machine.
            const std::uint16_t port = ntohs(address.sin_port);
            (void)!::write(ready[1], &port, sizeof port);
            ::execlp("sleep", "sleep", "600", nullptr);
            ::_exit(127);
        }
        ::close(ready[1]);
        // A short read or EOF means the child died before reporting. port() then returns 0, which
        // the tests check with ASSERT_NE.
        if (::read(ready[0], &port_, sizeof port_) != sizeof port_)
            port_ = 0;
        // The pipe closes at exec: from then on /proc shows the sleep's command line.
        char rest;
        // Draining the pipe until EOF means the constructor returns only after exec or exit.
        // Without this wait, a check that runs at once could read the forked test program's
        // command line instead of « sleep 600 ».
        while (::read(ready[0], &rest, 1) > 0) {
        }
        ::close(ready[0]);
    }
    // SIGKILL cannot be ignored, and waitpid reaps the child so no zombie stays in /proc. The
    // listening socket closes with the process.
    ~HeldPort() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would make two destructors kill and reap the same pid.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    // Returns 0 when the child failed before writing its port.
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// fs::permissions replaces every mode bit here, so `perms` is the file's whole mode. For example,
// owner_read | owner_write gives mode 0600, with no execute bit at all.
fs::path write_program(const fs::path& path, fs::perms perms) {
    write_file(path, "#!/bin/sh\nexit 0\n");
    fs::permissions(path, perms);
    return path;
}

// A configuration that passes every check: the stand-in driver as the program, a port nobody listens on, mock.
DriverConfig fine_config() {
    DriverConfig config;
    config.driver_binary = STANDIN_DRIVER_PATH;
    config.driver_port = closed_port();
    // Mock mode is what lets the serial checks pass without a device, as the "mock" case of
    // SerialDeviceMissing shows.
    config.mcf_mock = true;
    return config;
}

// A missing problem becomes the literal "(rien)". This lets each case compare a single string,
// whether or not a problem was found.
std::string said(const std::optional<StartProblem>& problem) {
    return problem ? problem->text() : "(rien)";
}

} // namespace

TEST(StartCheck, ProgramFilesThatCannotRun) {
    TempDir dir;
    // Each case swaps only driver_binary into a config that otherwise passes. Any message
    // therefore comes from the program check alone.
    const fs::path missing = dir.path() / "absent";
    const fs::path folder = dir.path() / "dossier";
    fs::create_directory(folder);
    // Without any execute bit even root may not run it.
    const fs::path plain = write_program(dir.path() / "driver.txt", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path runnable = write_program(dir.path() / "driver", fs::perms::owner_all);
    const struct {
        std::string binary;
        std::string text;
    } cases[] = {
        {missing.string(), "Le programme du driver est introuvable : " + missing.string() +
                               ". Choisissez-le dans Paramètres → Binaire driver."},
        {"vexora-absent-de-partout", "Le programme du driver est introuvable : vexora-absent-de-partout. "
                                     "Choisissez-le dans Paramètres → Binaire driver."},
        {folder.string(), folder.string() + " est un dossier, pas le programme du driver. Choisissez le fichier "
                                            "du driver dans Paramètres → Binaire driver."},
        {plain.string(), "Le fichier " + plain.string() +
                             " n'est pas autorisé à se lancer comme programme. Autorisez son lancement avec le "
                             "bouton ci-dessous."},
        {runnable.string(), "(rien)"},
        {"sh", "(rien)"}, // a bare name is looked up in the search path, as the launcher does
        {"", "(rien)"},   // nothing would start: the launcher says so itself
    };
    // The bare name "sh" passes and the unknown bare name fails. This shows that bare names are
    // searched on PATH rather than taken as relative paths.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.binary);
        DriverConfig config = fine_config();
        config.driver_binary = c.binary;
        EXPECT_EQ(said(find_start_problem(config)), c.text);
    }
}

// A real noexec mount is needed, because the expected message is about the disk, not about missing
// permission bits.
TEST(StartCheck, ProgramOnADiskMountedNoexec) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs in a mount namespace needs root";
    TempDir dir;
    const fs::path key = dir.path() / "cle";
    fs::create_directory(key);
    // The child's mount namespace ends with the child, so the tmpfs is never visible to the test
    // process or the rest of the system.
    const std::string text = run_in_child([&] {
        // Making "/" recursively private first stops the tmpfs mount from propagating back to the
        // parent namespace through shared mounts.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", key.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=64k") != 0)
            return std::string("child failed: tmpfs: ") + std::strerror(errno);
        DriverConfig config = fine_config();
        // The file is written after mounting, so it lands on the noexec tmpfs. With owner_all set,
        // only the mount flag can be what forbids running it.
        config.driver_binary = write_program(key / "driver", fs::perms::owner_all).string();
        return said(find_start_problem(config));
    });
    EXPECT_EQ(text, "Ce disque interdit de lancer des programmes (clé USB ?) : " + (key / "driver").string() +
                        ". Copiez le driver dans votre dossier personnel et choisissez cette copie dans Paramètres → "
                        "Binaire driver.");
}

TEST(StartCheck, PortHeldByAnotherProgram) {
    const HeldPort own;
    ASSERT_NE(own.port(), 0);
    // A listener owned by another account needs root to create, plus an account that can run
    // programs. Without both, that case is left out.
    std::optional<HeldPort> foreign;
    if (::geteuid() == 0 && account_runs_programs(kNobody))
        foreign.emplace(kNobody);
    // A running driver on its port is reported as DriverRunning rather than PortHeld, and with a
    // shorter message.
    const StandinDriver driver;
    const std::string configure = " Fermez ce programme ou choisissez un autre port dans Paramètres → Serveur HTTP.";
    struct Case {
        std::uint16_t port;
        std::string text;
        StartProblem::Kind kind;
    };
    // For the test's own listener, the message names the command line and pid. For another
    // account's listener, the expected text names neither.
    std::vector<Case> cases = {
        {own.port(),
         "Le port " + std::to_string(own.port()) + " est déjà utilisé par « sleep 600 » (processus " +
             std::to_string(own.pid()) + ")." + configure,
         StartProblem::PortHeld},
        {driver.port(), "Le driver est déjà en cours.", StartProblem::DriverRunning},
    };
    // Added last, so the other two cases run whether or not root is available.
    if (foreign)
        cases.push_back({foreign->port(),
                         "Le port " + std::to_string(foreign->port()) +
                             " est déjà utilisé par un programme d'un autre compte. Choisissez un autre port dans "
                             "Paramètres → Serveur HTTP, ou demandez à un administrateur de fermer ce programme.",
                         StartProblem::PortHeld});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        DriverConfig config = fine_config();
        config.driver_port = c.port;
        const std::optional<StartProblem> problem = find_start_problem(config);
        EXPECT_EQ(said(problem), c.text);
        // kind is only compared when a problem was found; a "(rien)" result has no kind.
        if (problem) {
            EXPECT_EQ(problem->kind, c.kind);
        }
    }
    // The skip comes after the loop, so the cases that did run still count. The report still shows
    // that one case was missing.
    if (!foreign)
        GTEST_SKIP() << "a listener of another account needs root, and a root folder the test account can reach";
}

TEST(StartCheck, SerialDeviceMissing) {
    TempDir dir;
    // A stand-in sysfs: ttyACM0 is a USB interface of the configured device, ttyUSB0 a converter's port of another,
    // ttyS0 a plain serial port, left out.
    const fs::path tty = dir.path() / "sys/class/tty";
    const fs::path usb = dir.path() / "sys/devices/usb1";
    fs::create_directories(usb / "1-1/1-1:1.0");
    // The ids are written in lowercase, and the expected message shows them uppercased
    // (03EB:6119).
    write_file(usb / "1-1/idVendor", "03eb\n");
    write_file(usb / "1-1/idProduct", "6119\n");
    // ttyUSB0's device link points one level below its interface, unlike ttyACM0's. The expected
    // text still shows 0403:6001, so the ids are found at either depth.
    fs::create_directories(usb / "1-2/1-2:1.0/ttyUSB0");
    write_file(usb / "1-2/idVendor", "0403\n");
    write_file(usb / "1-2/idProduct", "6001\n");
    fs::create_directories(dir.path() / "sys/devices/platform/serial8250/tty/ttyS0");
    fs::create_directories(dir.path() / "sys/bus/platform");
    // The subsystem link marks serial8250 as a platform device. ttyS0 is missing from the expected
    // list of present devices.
    fs::create_directory_symlink(dir.path() / "sys/bus/platform",
                                 dir.path() / "sys/devices/platform/serial8250/subsystem");
    // No node is created under dev in this test. The expected text still names dev/ttyACM0 and
    // dev/ttyUSB0, so the listed paths come from the tty names in sysfs.
    for (const char* name : {"ttyACM0", "ttyUSB0", "ttyS0"})
        fs::create_directories(tty / name);
    fs::create_directory_symlink(usb / "1-1/1-1:1.0", tty / "ttyACM0/device");
    fs::create_directory_symlink(usb / "1-2/1-2:1.0/ttyUSB0", tty / "ttyUSB0/device");
    fs::create_directory_symlink(dir.path() / "sys/devices/platform/serial8250", tty / "ttyS0/device");
    const fs::path dev = dir.path() / "dev";
    const StartCheckSources sources{.tty_class = tty, .dev = dev};
    // tty_class points at a folder that does not exist. No device is listed, and the advice drops
    // the list of present devices.
    const StartCheckSources nothing_plugged{.tty_class = dir.path() / "vide", .dev = dev};
    // ttyUSB9 has neither a node nor a sysfs entry, so in local, non-mock mode the device counts
    // as unplugged.
    const std::string missing = (dev / "ttyUSB9").string();
    const std::string not_plugged = "L'appareil MCF n'est pas branché, ou pas sur " + missing + ". ";
    const struct {
        const char* what;
        StartCheckSources sources;
        bool mock;
        std::string mode;
        std::string text;
    } cases[] = {
        {"two plugged", sources, false, "local",
         not_plugged + "Branchez-le, ou choisissez son port dans Paramètres → Port série (appareils série présents : " +
             (dev / "ttyACM0").string() + " (03EB:6119, l'appareil configuré), " + (dev / "ttyUSB0").string() +
             " (0403:6001))."},
        {"none plugged", nothing_plugged, false, "local",
         not_plugged + "Branchez-le, puis vérifiez son port dans Paramètres → Port série."},
        {"mock", sources, true, "local", "(rien)"},
        {"cloud", sources, false, "cloud", "(rien)"},
    };
    // The "mock" and "cloud" cases both expect no problem, so either setting skips the serial
    // check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverConfig config = fine_config();
        config.device_port = missing;
        config.mcf_mock = c.mock;
        config.driver_mode = c.mode;
        EXPECT_EQ(said(find_start_problem(config, c.sources)), c.text);
    }
}

TEST(StartCheck, SerialDeviceTheAccountMayNotOpen) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a device node of another group and a test account need root";
    const group* dialout = ::getgrnam("dialout");
    if (!dialout)
        GTEST_SKIP() << "no dialout group on this system";
    if (!account_runs_programs(kNobody))
        GTEST_SKIP() << "the test account cannot reach /bin/sh (a root folder closed to other accounts)";
    const gid_t dialout_gid = dialout->gr_gid;
    TempDir dir;
    // Mode 0755 lets nobody traverse the temporary folder to reach the node.
    fs::permissions(dir.path(), fs::perms(0755)); // the test account may look inside
    const fs::path node = dir.path() / "ttyACM0";
    // A plain empty file is used as the node; the cases vary only its group and mode.
    write_file(node, "");
    // The owner is root and the group is dialout, so nobody can reach the file only through the
    // group bits.
    ASSERT_EQ(::chown(node.c_str(), 0, dialout_gid), 0);
    const fs::path without = dir.path() / "group-sans";
    const fs::path with = dir.path() / "group-avec";
    // Both files list dialout with the real gid. Only the second names nobody as a member, which
    // separates "not in the group" from "added but not in this session".
    write_file(without, "root:x:0:\ndialout:x:" + std::to_string(dialout_gid) + ":\n");
    write_file(with, "root:x:0:\ndialout:x:" + std::to_string(dialout_gid) + ":caisse,nobody\n");
    const std::string cause =
        "Votre compte « nobody » n'a pas le droit d'utiliser " + node.string() + " (groupe « dialout »). ";
    const struct {
        const char* what;
        fs::path group_file;
        bool session_has_group;
        fs::perms mode;
        std::string text;
    } cases[] = {
        {"not in the group", without, false, fs::perms(0660),
         cause + "Un administrateur doit lancer : sudo usermod -aG dialout nobody, puis fermez la session et "
                 "reconnectez-vous."},
        {"in the group, not in this session", with, false, fs::perms(0660),
         cause + "Votre compte vient d'être ajouté au groupe : fermez la session et reconnectez-vous."},
        {"in the group and the session", with, true, fs::perms(0660), "(rien)"},
        {"the group may not write", with, true, fs::perms(0640),
         cause + "Un administrateur doit donner à votre compte l'accès à cet appareil."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The mode is set in the parent before forking, so each child sees it. Mode 0640 gives the
        // group read access only, which leads to the "group may not write" message.
        fs::permissions(node, c.mode);
        // The child drops to nobody. The test process must stay root to chown and chmod the node
        // for the next case.
        const std::string text = run_in_child([&] {
            const gid_t groups[] = {dialout_gid};
            // The supplementary groups are set before the uid changes. When session_has_group is
            // false, the list is empty even though the group file may name nobody.
            if (::setgroups(c.session_has_group ? 1 : 0, groups) != 0 || ::setgid(kNobody) != 0 ||
                ::setuid(kNobody) != 0)
                return std::string("child failed: becoming nobody");
            DriverConfig config;
            config.driver_binary = "/bin/sh"; // a program the check finds whatever PATH the test runs with
            config.driver_port = closed_port();
            config.device_port = node.string();
            // Only group_file is set; the other sources keep their defaults.
            return said(find_start_problem(config, StartCheckSources{.group_file = c.group_file}));
        });
        EXPECT_EQ(text, c.text);
    }
}

TEST(StartCheck, NothingHoldsForAFineConfiguration) {
    EXPECT_EQ(said(find_start_problem(fine_config())), "(rien)");
}

// The serial devices as the picker lists them, from a stand-in sysfs and /dev: the configured VID:PID first, the
// stable by-id name of each node that has one, the product name, the platform's phantom ports left out.
TEST(SerialPorts, ListFromAStandInSysfs) {
    TempDir dir;
    const fs::path sys = dir.path() / "sys";
    const fs::path tty = sys / "class/tty";
    const fs::path dev = dir.path() / "dev";
    // Builds a USB device directory holding ids and an optional product file. It returns the
    // interface directory, which a tty's device link points to.
    const auto usb_device = [&](const std::string& at, const char* vid, const char* pid, const char* product) {
        fs::create_directories(sys / "devices/usb1" / at / (at + ":1.0"));
        write_file(sys / "devices/usb1" / at / "idVendor", std::string(vid) + "\n");
        write_file(sys / "devices/usb1" / at / "idProduct", std::string(pid) + "\n");
        if (product)
            write_file(sys / "devices/usb1" / at / "product", std::string(product) + "\n");
        return sys / "devices/usb1" / at / (at + ":1.0");
    };
    // Each terminal gets a sysfs entry, a device link and an empty node under dev. These are the
    // parts the listing reads.
    const auto terminal = [&](const char* name, const fs::path& device) {
        fs::create_directories(tty / name);
        fs::create_directory_symlink(device, tty / name / "device");
        fs::create_directories(dev);
        write_file(dev / name, "");
    };
    // ttyUSB10 is created before ttyUSB2, yet every expected order lists ttyUSB2 first. Names are
    // ordered by their number, not as plain strings.
    terminal("ttyUSB10", usb_device("1-4", "0403", "6001", "FT232R USB UART"));
    terminal("ttyUSB2", usb_device("1-3", "067b", "2303", nullptr));
    terminal("ttyACM0", usb_device("1-1", "03eb", "6119", "MCF-200"));
    fs::create_directories(sys / "devices/platform/serial8250");
    fs::create_directories(sys / "bus/platform");
    fs::create_directory_symlink(sys / "bus/platform", sys / "devices/platform/serial8250/subsystem");
    terminal("ttyS0", sys / "devices/platform/serial8250");
    // tty1 has no device link, and like ttyS0 it is absent from every expected listing, which
    // leaves three ports.
    fs::create_directories(tty / "tty1"); // a virtual console: no device
    fs::create_directories(dev / "serial/by-id");
    // The target is relative to the by-id folder and resolves to dev/ttyACM0. The expected by_id
    // field is the link's own path.
    fs::create_symlink("../../ttyACM0", dev / "serial/by-id/usb-Talvo_MCF-200_0001-if00");

    const SerialSources sources{tty, dev};
    // Joins the names with spaces and marks each port whose VID:PID matches with "*".
    const auto names = [](const std::vector<SerialPort>& ports) {
        std::string text;
        for (const SerialPort& port : ports)
            text += (text.empty() ? "" : " ") + port.name + (port.matches ? "*" : "");
        return text;
    };
    const struct {
        const char* vid;
        const char* pid;
        const char* order;
    } cases[] = {
        {"03EB", "6119", "ttyACM0* ttyUSB2 ttyUSB10"},
        {"0403", "6001", "ttyUSB10* ttyACM0 ttyUSB2"},
        {"zzzz", "", "ttyACM0 ttyUSB2 ttyUSB10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vid);
        // "03EB" and "03eb" match the same port, so the comparison ignores case. The matching port
        // comes first, and the rest keep the same order as in the no-match case.
        EXPECT_EQ(names(list_serial_ports(c.vid, c.pid, sources)), c.order);
    }
    const std::vector<SerialPort> ports = list_serial_ports("03eb", "6119", sources);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0], (SerialPort{"ttyACM0", (dev / "ttyACM0").string(),
                                    (dev / "serial/by-id/usb-Talvo_MCF-200_0001-if00").string(), "03EB", "6119",
                                    "MCF-200", true}));
    // field_value gives the by-id name when there is one. ttyUSB2 has none, so it falls back to
    // the node path.
    EXPECT_EQ(ports[0].field_value(), ports[0].by_id);
    // ttyUSB2's device has no product file, so product is empty. Its VID and PID are still
    // uppercased.
    EXPECT_EQ(ports[1], (SerialPort{"ttyUSB2", (dev / "ttyUSB2").string(), "", "067B", "2303", "", false}));
    EXPECT_EQ(ports[1].field_value(), ports[1].path);

    // The configured port by its node or its stable name, else the configured VID:PID's device.
    EXPECT_EQ(configured_serial_port(ports, (dev / "ttyUSB2").string()), &ports[1]);
    EXPECT_EQ(configured_serial_port(ports, ports[0].by_id), &ports[0]);
    // "/dev/ttyUSB9" matches no node and no by-id name, so the port whose VID:PID matches,
    // ports[0], is chosen.
    EXPECT_EQ(configured_serial_port(ports, "/dev/ttyUSB9"), &ports[0]);
    // With neither a name nor a VID:PID match, there is no port to return.
    EXPECT_EQ(configured_serial_port(list_serial_ports("0000", "0000", sources), "/dev/ttyUSB9"), nullptr);
}

// A driver's end explained: the first line, the cause, the run's last log line (its own lines only, escapes out),
// then the rest.
TEST(ExplainEnd, FirstLineThenCauseThenLastLogLine) {
    TempDir dir;
    const fs::path log = dir.path() / "driver.log";
    write_file(log, "ancienne exécution : tout va bien\n");
    // The file size before this run's lines is the offset last_line_after reads from, so the
    // earlier run's line is never reported.
    const off_t before = static_cast<off_t>(fs::file_size(log));
    // The expected output drops the colour escapes, turns the BEL byte into U+FFFD, and skips the
    // empty and blank trailing lines.
    const std::string run_lines = "démarrage\n\x1b[31mERREUR\x1b[0m : port série perdu\x07\n\n   \n";
    write_file(log, read_file(log) + run_lines);
    const StartProblem gone{StartProblem::DeviceMissing, "L'appareil MCF n'est pas branché, ou pas sur /dev/ttyUSB9.",
                            "Branchez-le, puis vérifiez son port dans Paramètres → Port série."};
    // explain_end keeps the first line, inserts the cause and the log line after it, and keeps the
    // rest ("Consultez le log") at the end.
    const std::string message =
        "Le driver s'est arrêté : terminé avec le code 3.\n→ Consultez le log : " + log.string();
    const struct {
        const char* what;
        std::optional<StartProblem> cause;
        off_t from;
        std::string said;
    } cases[] = {
        {"cause and line", gone, before,
         "Le driver s'est arrêté : terminé avec le code 3.\n→ " + gone.text() +
             "\n→ Dernière ligne du log : « ERREUR : port série perdu\uFFFD »\n→ Consultez le log : " + log.string()},
        {"nothing written by the run", gone, static_cast<off_t>(fs::file_size(log)),
         "Le driver s'est arrêté : terminé avec le code 3.\n→ " + gone.text() +
             "\n→ Consultez le log : " + log.string()},
        {"no cause", std::nullopt, before,
         "Le driver s'est arrêté : terminé avec le code 3.\n→ Dernière ligne du log : « ERREUR : port série "
         "perdu\uFFFD »\n→ Consultez le log : " +
             log.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With the offset at the current file size, nothing follows it, so the "Dernière ligne du
        // log" line is omitted entirely.
        EXPECT_EQ(explain_end(message, c.cause, last_line_after(log, c.from)), c.said);
    }
    // A missing log gives an empty string rather than an error.
    EXPECT_EQ(last_line_after(dir.path() / "absent.log", 0), "");

    // The line the panel writes before a run is not the driver's: a run that wrote nothing has no last line.
    const off_t at_start = static_cast<off_t>(fs::file_size(log));
    write_file(log, read_file(log) + "=== 2026-03-02 14:02:11 : démarrage du driver par Vexora Panel (/opt/d) ===\n");
    // The filter skips lines that is_panel_start_line accepts. With only the panel's own line
    // after the offset, there is no last line.
    EXPECT_EQ(last_line_after(log, at_start, is_panel_start_line), "");
    write_file(log, read_file(log) + "=== pas une ligne du panneau ===\n");
    // A line that only looks like the panel's line is not filtered out, so it is reported.
    EXPECT_EQ(last_line_after(log, at_start, is_panel_start_line), "=== pas une ligne du panneau ===");
}

// « Autoriser son lancement »: offered for the user's own file without its execute bit, and it sets that bit.
TEST(AllowProgram, SetsTheOwnersExecuteBit) {
    TempDir dir;
    const fs::path plain = write_program(dir.path() / "driver", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path runnable = write_program(dir.path() / "runnable", fs::perms::owner_all);
    // Only an existing non-folder file without the execute bit is offered. A missing file, a
    // folder and an already runnable file all give nullopt.
    EXPECT_EQ(program_to_allow(plain.string()), plain);
    EXPECT_EQ(program_to_allow(runnable.string()), std::nullopt);
    EXPECT_EQ(program_to_allow((dir.path() / "absent").string()), std::nullopt);
    EXPECT_EQ(program_to_allow(dir.path().string()), std::nullopt); // a folder
    ASSERT_TRUE(allow_program(plain).has_value());
    // From mode 0600 the result is exactly owner_all, so only the owner's execute bit was added.
    EXPECT_EQ(fs::status(plain).permissions(), fs::perms::owner_all);
    EXPECT_EQ(said(find_start_problem(
                  DriverConfig{.driver_binary = plain.string(), .driver_port = closed_port(), .mcf_mock = true})),
              "(rien)");
    // A failure names the failing call and path, followed by the system's text for the error code.
    EXPECT_EQ(failure_said(allow_program(dir.path() / "absent").error()),
              "stat " + (dir.path() / "absent").string() + ": " + system_error_text(ENOENT));
}
