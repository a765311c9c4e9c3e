#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

const char* const banner = "\nMiRoDa Tessarine v0.91b: parts generator\n";

bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

void write_file(const std::filesystem::path& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

bytes random_bytes(std::size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    bytes data(length, '\0');
    for (char& c : data) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return data;
}

namespace {

std::string tool_path() {
    const char* from_environment = std::getenv("TALMEREX_EXE");
    return from_environment && *from_environment ? from_environment : TALMEREX_EXE;
}

} // namespace

#ifdef _WIN32

tool_result run_tool(const std::vector<std::string>& args) {
    // cmd.exe takes double quotes around every word; the tests use no quotes inside names.
    std::string command = "\"\"" + tool_path() + "\"";
    for (const std::string& arg : args) {
        command += " \"" + arg + "\"";
    }
    command += " >talmerex.out 2>talmerex.err\"";
    tool_result result;
    result.status = std::system(command.c_str());
    result.out = read_file("talmerex.out");
    result.err = read_file("talmerex.err");
    std::filesystem::remove("talmerex.out");
    std::filesystem::remove("talmerex.err");
    return result;
}

#else

tool_result run_tool(const std::vector<std::string>& args) {
    const std::string path = tool_path();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // Captured in files outside the test folder, so that they never show among its files.
    char out_name[] = "/tmp/talmerex-out-XXXXXX";
    char err_name[] = "/tmp/talmerex-err-XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    tool_result result;
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        result.status =
            WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    result.out = read_file(out_name);
    result.err = read_file(err_name);
    unlink(out_name);
    unlink(err_name);
    return result;
}

#endif

void temp_folder_test::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    folder = std::filesystem::temp_directory_path() / ("talmerex-test-" + name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
}

void temp_folder_test::TearDown() {
    std::filesystem::current_path(previous);
    std::error_code ignored;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(folder, ignored);
}

std::vector<std::string> temp_folder_test::files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}
