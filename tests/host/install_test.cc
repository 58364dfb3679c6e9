// The installation: `cmake --install` into a temporary prefix puts the
// header, both modules (versioned, with their links), kvxhost, the filter,
// the pkg-config files and the CMake package there; a tiny C host builds
// against it both ways and runs, and the installed kvxhost finds the
// installed modules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/host/host_test_util.h"
#include "tests/support/fixtures.h"

namespace {

// Installs the build tree once, then proves the result by using it. The one C source below is
// compiled against the prefix twice, by hand with pkg-config flags and in a small CMake project,
// and the name each binary prints shows which module it was linked with. The stages share one
// environment guard and run in order, since each needs the installed files. In the source, an
// entry starts with its whole length in two bytes, high byte first, and its text starts at offset
// 5: bytes 0 and 8 mean 8 - 5 = 3 characters, as in "C:\", and p moves on by 8.
const char kTinyHost[] = R"(/* Lists the drives through whichever module it is linked with. */
#include <stdio.h>
#include "kvxlib.h"

int main(void) {
    void *context = NULL;
    char diag[16];
    static const unsigned char drives[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    unsigned char out[256];
    uint32_t length = 0, p = 0, rc;
    void *continuation = NULL;
    if (LIB_INIT(NULL, NULL, &context, NULL, NULL, diag) != LIB_RC_OK) return 3;
    rc = LIB_LIST_DOC_GROUPS(context, 4, drives, sizeof out, LIB_REQ_FIRST, &continuation,
                             &length, out, diag);
    printf("%s rc=%u", LIB_MODULE_INFO.name, (unsigned)rc);
    while (p + 5 <= length) {
        unsigned ll = (unsigned)(out[p] << 8 | out[p + 1]);
        printf(" %.*s", (int)(ll - 5), (const char *)out + p + 5);
        p += ll;
    }
    printf("\n");
    LIB_END(context);
    return 0;
}
)";

#ifdef KVX_TEST_SANITIZE
// Goes into both compiling and linking of the tiny hosts. A library built with the address
// sanitizer needs its runtime loaded first, which a plain executable would not do.
const char kSanitize[] = "-fsanitize=address,undefined";
#else
const char kSanitize[] = "";
#endif

// lstat looks at the link itself, so a link whose target is missing still counts; a path that does
// not exist gives false.
bool is_link(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The command reaches the shell as it is, so `$(...)` expands and callers must quote paths that
// may hold spaces.
hosttest::RunResult shell(const std::string &command, const std::string &cwd = "") {
    return hosttest::run_program({"/bin/sh", "-c", command}, cwd);
}

TEST(Install, PutsEverythingUnderThePrefixAndAHostBuildsAgainstIt) {
    kvxtest::TempDir prefix, work, drive;
    kvxtest::EnvGuard env;
    env.set("KVX_DRIVES", "C=" + drive.path());
    // cmake --install puts DESTDIR in front of the prefix; a value inherited from a packaging run
    // would send the files elsewhere.
    env.set("DESTDIR", std::nullopt);
    const std::string P = prefix.path();
    const std::string lib = P + "/" + KVX_INSTALL_LIBDIR;
    const std::string bin = P + "/" + KVX_INSTALL_BINDIR;

    auto install = hosttest::run_program(
        {KVX_CMAKE_COMMAND, "--install", KVX_BUILD_DIR, "--prefix", P});
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    EXPECT_TRUE(kvxtest::file_exists(P + "/" + KVX_INSTALL_INCLUDEDIR + "/kvxlib.h"));
    for (const char *module : {"quordsrv", "quordcli"}) {
        std::string base = lib + "/lib" + module + ".so";
        EXPECT_TRUE(kvxtest::file_exists(base + ".1.0.0")) << base;
        // The fully versioned name must be the real file, and the two shorter names links.
        EXPECT_FALSE(is_link(base + ".1.0.0")) << base;
        EXPECT_TRUE(is_link(base + ".1")) << base;
        EXPECT_TRUE(is_link(base)) << base;
        EXPECT_TRUE(kvxtest::file_exists(base)) << base;
    }
    EXPECT_TRUE(kvxtest::file_exists(bin + "/kvxhost"));
#ifdef KVX_INSTALLS_HTML2TEXT
    EXPECT_TRUE(kvxtest::file_exists(bin + "/kvx-html2text"));
#endif
    EXPECT_TRUE(kvxtest::file_exists(lib + "/pkgconfig/kvx-server.pc"));
    EXPECT_TRUE(kvxtest::file_exists(lib + "/pkgconfig/kvx-client.pc"));
    EXPECT_TRUE(kvxtest::file_exists(lib + "/cmake/kvx/kvxConfig.cmake"));
    EXPECT_TRUE(kvxtest::file_exists(lib + "/cmake/kvx/kvxConfigVersion.cmake"));

    kvxtest::write_file(work / "host.c", kTinyHost);

    // pkg-config, against the server module.
    env.set("PKG_CONFIG_PATH", lib + "/pkgconfig");
    // Run on its own first, because inside the compiler's `$(...)` a failing pkg-config would lose
    // its exit status and messages.
    auto flags = shell("pkg-config --cflags --libs kvx-server");
    ASSERT_EQ(flags.status, 0) << flags.err;
    EXPECT_NE(flags.out.find("-lquordsrv"), std::string::npos) << flags.out;
    // With -Werror, a warning the installed header causes in C99 fails the test. host.c and
    // host-pc are relative to the work directory.
    auto cc = shell(std::string("'") + KVX_C_COMPILER + "' " + kSanitize +
                        " -std=c99 -Wall -Werror host.c -o host-pc $(pkg-config --cflags --libs "
                        "kvx-server)",
                    work.path());
    ASSERT_EQ(cc.status, 0) << cc.out << cc.err;
    env.set("LD_LIBRARY_PATH", lib);
    auto run_pc = hosttest::run_program({work / "host-pc"});
    EXPECT_EQ(run_pc.status, 0) << run_pc.err;
    EXPECT_EQ(run_pc.out, "QUORDSRV rc=0 C:\\\n");
    // Cleared so that the programs run from here on must find their libraries without it; CMake
    // records the library directory in host-cmake when it links it.
    env.set("LD_LIBRARY_PATH", std::nullopt);

    // find_package, against the client module.
    kvxtest::write_file(work / "cmake/CMakeLists.txt",
                        "cmake_minimum_required(VERSION 3.16)\n"
                        "project(tinyhost C)\n"
                        "find_package(kvx 1.0 REQUIRED)\n"
                        "add_executable(host-cmake ../host.c)\n"
                        "target_link_libraries(host-cmake PRIVATE kvx::quordcli)\n");
    // These are separate arguments with no shell between, so paths need no quoting here.
    std::vector<std::string> configure = {
        KVX_CMAKE_COMMAND, "-S", work / "cmake", "-B", work / "cmake/build",
        "-G", KVX_CMAKE_GENERATOR, "-DCMAKE_PREFIX_PATH=" + P,
        std::string("-DCMAKE_C_COMPILER=") + KVX_C_COMPILER,
        std::string("-DCMAKE_C_FLAGS=") + kSanitize,
        std::string("-DCMAKE_EXE_LINKER_FLAGS=") + kSanitize};
    // Passed on only if set, since an empty value would override CMake's own search for the build
    // program.
    if (std::string(KVX_MAKE_PROGRAM).size())
        configure.push_back(std::string("-DCMAKE_MAKE_PROGRAM=") + KVX_MAKE_PROGRAM);
    auto conf = hosttest::run_program(configure);
    ASSERT_EQ(conf.status, 0) << conf.out << conf.err;
    auto build = hosttest::run_program({KVX_CMAKE_COMMAND, "--build", work / "cmake/build"});
    ASSERT_EQ(build.status, 0) << build.out << build.err;
    auto run_cmake = hosttest::run_program({work / "cmake/build/host-cmake"});
    EXPECT_EQ(run_cmake.status, 0) << run_cmake.err;
    EXPECT_EQ(run_cmake.out, "QUORDCLI rc=0 C:\\\n");

    // The installed kvxhost loads the installed modules and its text
    // extraction (the build tree's are not beside it): crawl with the
    // server, search with the client.
    kvxtest::write_file(drive / "note.txt", "installed albatross\n");
    std::string db = work / "x.db";
    // The crawl must come first: it makes the index that the search then reads.
    auto crawl = hosttest::run_program({bin + "/kvxhost", "crawl", "--db", db});
    EXPECT_EQ(crawl.status, 0) << crawl.out << crawl.err;
    auto search = hosttest::run_program({bin + "/kvxhost", "search", "--db", db, "albatross"});
    EXPECT_EQ(search.status, 0) << search.err;
    EXPECT_NE(search.out.find("note.txt  C:"), std::string::npos) << search.out;
    // ... and the search page's server, a library of its own.
    EXPECT_TRUE(kvxtest::file_exists(lib + "/kvxhost/serve.so"));
    EXPECT_TRUE(kvxtest::file_exists(lib + "/kvxhost/text.so"));
    auto serve = hosttest::run_program({bin + "/kvxhost", "serve", "--help"});
    EXPECT_EQ(serve.status, 0) << serve.err;
    // rfind from position 0 can match only at the start, so the usage text must be the first thing
    // printed.
    EXPECT_EQ(serve.out.rfind("usage: kvxhost serve", 0), 0u) << serve.out;
}

}  // namespace
