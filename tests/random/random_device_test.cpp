// The shipped random_device on this system's real provider.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelto/random/random_device.hpp"
#include "kelto/system/system_error.hpp"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#endif

namespace {

using kelto::random::random_device;

TEST(RandomDevice, ValuesReachEveryBitAndBothEndsOfTheRange) {
  random_device device;
  EXPECT_EQ(device.entropy(), 10.0);
  std::uint32_t ones = 0, zeros = 0;
  std::uint32_t low = ~0u, high = 0;
  for (int i = 0; i < 4096; ++i) {
    const std::uint32_t value = device();
    ones |= value;
    zeros |= ~value;
    low = value < low ? value : low;
    high = value > high ? value : high;
  }
  // Any fixed bit, a filtered range or a narrowed value shows here; a fair source misses one of
  // these with a probability below 2^-300.
  EXPECT_EQ(ones, 0xFFFFFFFFu);
  EXPECT_EQ(zeros, 0xFFFFFFFFu);
  EXPECT_LT(low, 0x01000000u);
  EXPECT_GT(high, 0xFF000000u);
}

TEST(RandomDevice, UnknownProviderThrowsTheComposedText) {
  const std::string name = "Kelto Imaginary Cryptographic Provider";
  try {
    random_device device(name);
    FAIL() << "no throw";
  } catch (const kelto::system::system_error& e) {
    EXPECT_EQ(e.code().value(), static_cast<std::int32_t>(0x80090019u));  // NTE_KEYSET_NOT_DEF
    EXPECT_EQ(&e.code().category(), &kelto::system::system_category());
    EXPECT_EQ(
        std::string(e.what()),
        "kelto::random_device: Could not acquire CSP context Cryptographic Service Provider " +
            name + ": " + kelto::system::system_category().message(e.code().value()));
  }
}

#if !defined(_WIN32)
// A token that std::random_device takes elsewhere but this system does not: the message names it
// and the names that are accepted.
TEST(RandomDevice, AnUnknownTokenOnLinuxSaysWhichNamesAreAccepted) {
  try {
    random_device device("rdrand");
    FAIL() << "no throw";
  } catch (const kelto::system::system_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("Cryptographic Service Provider rdrand: "), std::string::npos) << what;
    EXPECT_NE(what.find("no provider of that name"), std::string::npos) << what;
    EXPECT_NE(what.find("\"/dev/urandom\""), std::string::npos) << what;
    EXPECT_NE(what.find("Microsoft Base Cryptographic Provider v1.0"), std::string::npos) << what;
  }
}

// On Linux the names std::random_device users pass, and the empty name, open the default
// provider; names that only resemble them are unknown providers as before.
TEST(RandomDevice, LinuxTokensOpenTheDefaultProvider) {
  for (const char* token : {"", "default", "/dev/urandom", "/dev/random", "getrandom"}) {
    random_device device(token);
    const std::uint32_t a = device(), b = device(), c = device();
    EXPECT_FALSE(a == b && b == c) << '"' << token << '"';
  }
  for (const char* near_miss : {"Default", "/dev/urandom ", "/dev/zero", "rdrand"}) {
    EXPECT_THROW(random_device device(near_miss), kelto::system::system_error) << near_miss;
  }
}

// Values drawn after a fork never repeat the other process's: nothing drawn before the fork is
// replayed on either side.
TEST(RandomDevice, ForkChildDrawsOtherValuesThanTheParent) {
  random_device device;
  device();
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  std::uint32_t values[8];
  for (std::uint32_t& value : values) value = device();
  if (child == 0) {
    const bool written = write(pipe_ends[1], values, sizeof values) == sizeof values;
    _exit(written ? 0 : 1);
  }
  std::uint32_t from_child[8] = {};
  ASSERT_EQ(read(pipe_ends[0], from_child, sizeof from_child),
            static_cast<ssize_t>(sizeof from_child));
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(std::memcmp(values, from_child, sizeof values), 0);
}
#endif

TEST(RandomDevice, OtherCapitalsMatchNoEnumeratedNameButTheSystemMayStillOpenThem) {
  // The enumeration finds no exact match and leaves the type of the last provider listed (the
  // Strong provider, of the base provider's type); the system itself finds provider names
  // whatever their capitals, so the acquisition succeeds.
  random_device device("microsoft base cryptographic provider v1.0");
  std::uint32_t a = device(), b = device(), c = device();
  EXPECT_FALSE(a == b && b == c);
}

TEST(RandomDevice, NamedProvidersAndSeparateContexts) {
  auto first = std::make_unique<random_device>("Microsoft Base Cryptographic Provider v1.0");
  random_device second("Microsoft Enhanced RSA and AES Cryptographic Provider");
  random_device third;
  (*first)();
  first.reset();
  // A stuck value would repeat; eight in a row from a working provider differ.
  std::uint32_t a = second(), b = third();
  bool differ = false;
  for (int i = 0; i < 8; ++i) differ = differ || second() != a || third() != b;
  EXPECT_TRUE(differ);
}

}  // namespace

namespace {

TEST(RandomDevice, DevicesOnSeveralThreadsAtOnce) {
  std::vector<std::uint32_t> ones(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ones.size(); ++t) {
    threads.emplace_back([&ones, t] {
      random_device device;
      for (int i = 0; i < 500; ++i) ones[t] |= device();
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::uint32_t bits : ones) EXPECT_EQ(bits, 0xFFFFFFFFu);
}

}  // namespace
