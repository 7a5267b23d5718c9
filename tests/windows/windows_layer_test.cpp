// The Windows platform layer for real: named mutexes, DPAPI, the WASAPI device list and the
// system trust under curl. Built only for Windows (and run under Wine here).
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "channel/certificates.hpp"
#include "platform/cert_store.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/win32_calls.hpp"
#include "speech/audio_service.hpp"
#include "support/log_capture.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string unique_name(const std::string& stem) {
  return stem + "-" + std::to_string(platform::current_process_id()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NamedMutex, ASecondCreateOfTheNameIsToldTheFirstExistsAndTheNameIsFreeAfterClose) {
  const auto calls = platform::system_win32_calls();
  const std::string name = unique_name("Local\\tarnwick-test");
  unsigned long first_error = 0;
  const platform::NativeHandle first = calls->create_mutex(name, first_error);
  ASSERT_NE(first, 0u);
  EXPECT_NE(first_error, platform::kErrorAlreadyExists);

  unsigned long second_error = 0;
  const platform::NativeHandle second = calls->create_mutex(name, second_error);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(second_error, platform::kErrorAlreadyExists);

  calls->close_handle(second);
  calls->close_handle(first);
  unsigned long again_error = 0;
  const platform::NativeHandle again = calls->create_mutex(name, again_error);
  EXPECT_NE(again_error, platform::kErrorAlreadyExists);
  calls->close_handle(again);
}

TEST(NamedMutex, NoWindowHasATitleNobodyGave) {
  EXPECT_EQ(platform::system_win32_calls()->find_window(unique_name("no such window")), 0u);
}

class Dpapi : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = platform::make_private_temp_dir("tarnwick-dpapi-"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::shared_ptr<platform::CertStore> store_ = platform::system_cert_store();
};

TEST_F(Dpapi, APrivateKeyRoundTripsThroughTheProtectedFile) {
  const channel::PrivateKey key = channel::generate_private_key();
  const fs::path path = dir_ / "key.pem";
  channel::write_private_key(key.get(), path, *store_);

  const std::string text = read_all(path);
  EXPECT_NE(text.find(std::string("-----BEGIN ") + channel::kProtectedKeyPemLabel),
            std::string::npos);
  EXPECT_EQ(text.find("PRIVATE KEY-----\nMII"), std::string::npos) << "the key is not in clear";

  const channel::PrivateKey back = channel::load_private_key(path, *store_);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), back.get()), 1);
}

TEST_F(Dpapi, ATamperedBlobIsRefused) {
  const std::string plain = "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----\n";
  std::string blob = store_->protect_for_current_user(plain);
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(store_->unprotect_for_current_user(blob), plain);
  // The end of the blob is its encrypted data and the signature over it; one changed byte in
  // either must not give back text.
  for (const std::size_t from_end : {1u, 8u, 30u}) {
    std::string tampered = blob;
    tampered[tampered.size() - from_end] ^= 0x5a;
    std::string out;
    EXPECT_THROW(out = store_->unprotect_for_current_user(tampered), std::runtime_error)
        << from_end << " bytes from the end gave " << out.size() << " bytes";
  }
  EXPECT_THROW(store_->unprotect_for_current_user("not a protected blob"), std::runtime_error);
}

TEST(Wasapi, TheHostApiIsThereAndItsDevicesAreListed) {
  auto list = speech::open_portaudio_device_list(/*loopback=*/false);
  ASSERT_NE(list, nullptr);
  const int wasapi = list->wasapi_host_api_index();
  int wasapi_inputs = 0;
  for (int i = 0; i < list->device_count(); ++i) {
    const speech::AudioDeviceInfo info = list->device_info(i);
    if (info.host_api == wasapi && info.max_input_channels > 0) ++wasapi_inputs;
  }
  if (list->device_count() == 0) {
    GTEST_SKIP() << "Wine's audio driver found no device (no PulseAudio server reachable)";
  }
  EXPECT_GT(wasapi_inputs, 0) << "the PulseAudio null sink's monitor is a WASAPI capture device";
}

}  // namespace
}  // namespace tarnwick
