// random_device over the scripted provider services: which provider it opens, how each value is
// made, and what every failure throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_platform/fake_crypto.hpp"
#include "fake_platform/fake_error.hpp"
#include "kelto/exception/exception.hpp"
#include "kelto/random/random_device.hpp"
#include "kelto/system/system_error.hpp"
#include "test_support.hpp"

namespace {

using kelto::random::random_device;
using provider = kelto::fake::crypto_script::provider;

// Each test writes a script into one shared fake crypto object, lets a random_device be built,
// drawn from or destroyed, then reads back what the device asked of the provider calls. Since that
// object outlives the tests, the fixture resets it before each one, and loops over rows reset it
// again per row. Settings must be in place before the step they govern: providers and
// acquire_error before construction, bytes and gen_failures before a draw, release_failures before
// the device's scope ends.
const std::string base_provider = "Microsoft Base Cryptographic Provider v1.0";

class RandomDeviceRules : public ::testing::Test {
 protected:
  void SetUp() override {
    kelto::fake::crypto().reset();
    kelto::fake::reset_error();
  }
  // A reference, not a copy: the device and the free function template below work on this same
  // object.
  kelto::fake::crypto_script& script = kelto::fake::crypto();
};

// The last part comes from system_category, so the comparison holds whatever wording the system
// gives. The cast wraps codes above the signed range: 0x80090020 becomes -2146893792.
std::string expected_what(const char* message, const std::string& provider, std::uint32_t error) {
  return std::string("kelto::random_device: ") + message + " Cryptographic Service Provider " +
         provider + ": " +
         kelto::system::system_category().message(static_cast<std::int32_t>(error));
}

TEST_F(RandomDeviceRules, DefaultDeviceOpensAVerifyContextOnTheBaseProvider) {
  // The match sits in the middle, so a device that read on to the end would also ask for index 2.
  script.providers = {{"Microsoft Strong Cryptographic Provider", 1},
                      {base_provider, 1},
                      {"Microsoft Enhanced RSA and AES Cryptographic Provider", 24}};
  {
    random_device device;
    // The enumeration stops at the match, asking with an 80-byte name buffer every time.
    EXPECT_EQ(script.enum_indexes, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(script.enum_name_sizes, (std::vector<std::uint32_t>{80, 80}));
    EXPECT_EQ(script.acquire_calls, 1);
    EXPECT_TRUE(script.acquire_container_null);
    EXPECT_EQ(script.acquire_provider, base_provider);
    EXPECT_EQ(script.acquire_type, 1u);
    // CRYPT_VERIFYCONTEXT (0xF0000000) together with CRYPT_SILENT (0x40).
    EXPECT_EQ(script.acquire_flags, 0xF0000040u);
    EXPECT_EQ(device.entropy(), 10.0);
    EXPECT_EQ(script.live.size(), 1u);
  }
  // The inner scope has ended, so the destructor has already run and its release can be checked.
  EXPECT_TRUE(script.live.empty());
  EXPECT_EQ(script.released, (std::vector<kelto::platform::crypt_provider>{0x1000}));
  EXPECT_EQ(script.release_flags, 0u);
}

TEST_F(RandomDeviceRules, EnumerationDecidesTheTypeHandedToTheAcquisition) {
  const std::string long_name(80, 'L');  // 81 bytes with its NUL: does not fit
  struct row {
    const char* what;
    // Name, type and, where given, the error with which that index fails; without a third value
    // the entry is enumerated normally.
    std::vector<provider> providers;
    std::string token;
    // Includes the index that finds the end of the list: two providers without a match are asked
    // for as 0, 1, 2.
    std::vector<std::uint32_t> indexes;
    std::uint32_t type;
  };
  // The type of the last successful entry is carried along. For token "Z", A leaves 5 and B
  // replaces it with 6; if B fails, 5 stays. With no entry at all the type is 1.
  const row rows[] = {
      {"exact match ends the enumeration", {{"A", 5}, {"B", 6}, {"C", 7}}, "B", {0, 1}, 6},
      {"a failing index is skipped", {{"B", 3, 87}, {"B", 9}}, "B", {0, 1}, 9},
      {"a name too long for 80 bytes is skipped", {{long_name, 4}, {"P", 2}}, "P", {0, 1}, 2},
      {"no match: the last enumerated type", {{"A", 5}, {"B", 6}}, "Z", {0, 1, 2}, 6},
      {"no match, last index failing: the type before it",
       {{"A", 5}, {"B", 6, 87}},
       "Z",
       {0, 1, 2},
       5},
      {"other capitals match nothing",
       {{base_provider, 1}, {"X", 24}},
       "microsoft base cryptographic provider v1.0",
       {0, 1, 2},
       24},
      {"a prefix matches nothing",
       {{base_provider, 1}, {"X", 13}},
       "Microsoft Base",
       {0, 1, 2},
       13},
      {"a longer name matches nothing", {{"Micro", 3}, {"Y", 12}}, "Microsoft", {0, 1, 2}, 12},
      {"nothing enumerated: the base provider's type", {}, "Q", {0}, 1},
  };
  for (const row& r : rows) {
    // Without a fresh script, the indexes recorded for one row would run into those of the next.
    SetUp();
    script.providers = r.providers;
    random_device device(r.token);
    EXPECT_EQ(script.enum_indexes, r.indexes) << r.what;
    // The token is passed on unchanged even when the enumeration found no such name.
    EXPECT_EQ(script.acquire_provider, r.token) << r.what;
    EXPECT_EQ(script.acquire_type, r.type) << r.what;
  }
}

TEST_F(RandomDeviceRules, EnumerationEndsAfterARunOfFailures) {
  // A damaged provider list fails index after index with errors other than "no more items": the
  // enumeration gives up after 64 failures in a row and acquires as when the list ends.
  const provider failing{"F", 3, 0x80090020u};  // NTE_FAIL
  struct row {
    const char* what;
    std::vector<provider> providers;
    std::string token;
    std::size_t calls;
    std::uint32_t type;
  };
  // One failure short of the limit, so the 64th call still takes place and finds the match.
  std::vector<provider> found_after_63(63, failing);
  found_after_63.push_back({"B", 9});
  std::vector<provider> success_between(63, failing);
  success_between.push_back({"A", 5});
  const row rows[] = {
      {"every index fails", {}, "B", 64, 1},
      {"a match after 63 failures in a row", found_after_63, "B", 64, 9},
      {"a success starts the count again", success_between, "Z", 63 + 1 + 64, 5},
  };
  for (const row& r : rows) {
    SetUp();
    script.providers = r.providers;
    // Indexes past the scripted entries now fail with this error too, so even an empty list never
    // reports its end.
    script.end_error = failing.fail_with;
    random_device device(r.token);
    EXPECT_EQ(script.enum_indexes.size(), r.calls) << r.what;
    EXPECT_EQ(script.acquire_calls, 1) << r.what;
    EXPECT_EQ(script.acquire_provider, r.token) << r.what;
    EXPECT_EQ(script.acquire_type, r.type) << r.what;
  }
}

TEST_F(RandomDeviceRules, FailedAcquisitionThrowsTheComposedTextAndReleasesNothing) {
  script.providers = {{"A", 5}};
  script.acquire_error = 0x80090019u;  // NTE_KEYSET_NOT_DEF
  try {
    random_device device("No Such Provider");
    FAIL() << "no throw";
  } catch (const kelto::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()),
              expected_what("Could not acquire CSP context", "No Such Provider", 0x80090019u));
    EXPECT_EQ(e.code().value(), static_cast<std::int32_t>(0x80090019u));
    // The code is kept as a signed 32-bit value, so 0x80090019 reads as -2146893799.
    EXPECT_LT(e.code().value(), 0);
    EXPECT_EQ(&e.code().category(), &kelto::system::system_category());
  }
  // A constructor that throws leaves no object to destroy, and no context was acquired that would
  // need a release.
  EXPECT_TRUE(script.released.empty());
  EXPECT_EQ(script.release_flags, 0u);
}

TEST_F(RandomDeviceRules, AFailureReadsTheSystemsTextForItsValue) {
  script.acquire_error = 5;
  try {
    random_device device("P");
    FAIL() << "no throw";
  } catch (const kelto::system::system_error& e) {
    const std::string prefix =
        "kelto::random_device: Could not acquire CSP context Cryptographic Service Provider P: ";
    const std::string what = e.what();
    // Must stop the test on a mismatch: the substr from prefix.size() below throws if the text is
    // shorter than the prefix.
    ASSERT_EQ(what.substr(0, prefix.size()), prefix);
    const std::vector<std::string> texts = kelto::test::texts_of(5);
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(std::find(texts.begin(), texts.end(), what.substr(prefix.size())), texts.end())
        << what;
  }
}

// Returns false both when nothing is thrown and when the exception does not match Handler. It
// resets the script itself, so calls in a row do not affect each other.
template <class Handler>
bool acquisition_failure_caught_as() {
  kelto::fake::crypto().reset();
  kelto::fake::crypto().acquire_error = 5;
  try {
    random_device device;
  } catch (const Handler&) {
    return true;
  } catch (...) {
  }
  return false;
}

// A handler for a base class matches only if that base is public and unambiguous, so these checks
// also pin the inheritance of the thrown type.
TEST_F(RandomDeviceRules, EveryDocumentedHandlerCatchesAProviderFailure) {
  using injector = kelto::exception_detail::error_info_injector<kelto::system::system_error>;
  EXPECT_TRUE(acquisition_failure_caught_as<kelto::exception_detail::clone_impl<injector>>());
  EXPECT_TRUE(acquisition_failure_caught_as<injector>());
  EXPECT_TRUE(acquisition_failure_caught_as<kelto::system::system_error>());
  EXPECT_TRUE(acquisition_failure_caught_as<std::runtime_error>());
  EXPECT_TRUE(acquisition_failure_caught_as<std::exception>());
  EXPECT_TRUE(acquisition_failure_caught_as<kelto::exception>());
  EXPECT_TRUE(acquisition_failure_caught_as<kelto::exception_detail::clone_base>());
}

TEST_F(RandomDeviceRules, EachValueIsFourProviderBytesLeastSignificantFirst) {
  // Three draws of four bytes: 01 02 03 04 gives 0x04030201, and the final 00 00 00 80 sets the
  // top bit alone.
  script.bytes = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80};
  random_device device;
  EXPECT_EQ(device(), 0x04030201u);
  EXPECT_EQ(script.gen_length, 4u);
  EXPECT_EQ(script.gen_handle, 0x1000u);
  EXPECT_EQ(device(), 0xFFFFFFFFu);
  EXPECT_EQ(device(), 0x80000000u);
  EXPECT_EQ(script.gen_calls, 3);  // one provider call per value, nothing buffered
}

TEST_F(RandomDeviceRules, FailedGenerationThrowsAndLeavesTheDeviceUsable) {
  script.providers = {{"P", 1}};
  random_device device("P");
  // Set after construction and for one call only, so the second draw below succeeds.
  script.gen_failures = 1;
  script.gen_error = 0x80090020u;  // NTE_FAIL
  try {
    device();
    FAIL() << "no throw";
  } catch (const kelto::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()), expected_what("error while reading", "P", 0x80090020u));
    EXPECT_EQ(e.code().value(), static_cast<std::int32_t>(0x80090020u));
  }
  script.bytes = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(device(), 0x12345678u);
  // The same handle as at the start: the device went on with its context instead of acquiring
  // another.
  EXPECT_EQ(script.gen_handle, 0x1000u);
}

TEST_F(RandomDeviceRules, FailedReleaseThrowsFromTheDestructor) {
  script.providers = {{"P", 1}};
  // The exception leaves at the closing brace of the try block, where no statement can follow it,
  // so a flag records that it came. The destructor has to be noexcept(false), or the throw would
  // end the program.
  bool thrown = false;
  try {
    random_device device("P");
    script.release_failures = 1;
    script.release_error = 6;  // ERROR_INVALID_HANDLE
  } catch (const kelto::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()), expected_what("Could not release CSP context", "P", 6));
    EXPECT_EQ(e.code().value(), 6);
    thrown = true;
  }
  EXPECT_TRUE(thrown);
  // The device's own record is freed all the same (the leak checker of the sanitizer build
  // watches it); only the provider context, which the system refused to release, stays open.
  EXPECT_EQ(script.released.size(), 0u);
  EXPECT_EQ(script.live.size(), 1u);
}

TEST_F(RandomDeviceRules, TwoDevicesHoldSeparateContexts) {
  // Held by pointer so that it can be destroyed first; plain locals would go in reverse order.
  auto first = std::make_unique<random_device>();
  random_device second;
  EXPECT_EQ(script.live, (std::vector<kelto::platform::crypt_provider>{0x1000, 0x1001}));
  first.reset();
  EXPECT_EQ(script.released, (std::vector<kelto::platform::crypt_provider>{0x1000}));
  script.bytes = {1, 0, 0, 0};
  EXPECT_EQ(second(), 1u);
  // Releasing the first context left the second device drawing from its own handle.
  EXPECT_EQ(script.gen_handle, 0x1001u);
}

}  // namespace
