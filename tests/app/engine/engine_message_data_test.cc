#include "app/engine/message_data.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brevanto {
namespace {

TEST(EngineMessageDataTest, TheTwoSignInFormsSetTheirFlags) {
  const LoginMessageData plain("user@example.com", "secret", /*auto_account=*/true, /*oauth=*/false,
                               /*start_login=*/true);
  EXPECT_TRUE(plain.auto_account);
  EXPECT_FALSE(plain.directory_given);
  EXPECT_TRUE(plain.directory.empty());

  // A sign-in against a chosen directory is never an automatic-account sign-in.
  const LoginMessageData with_directory("refresh", "access", std::string("dir.example.com"), /*oauth=*/true,
                                        /*start_login=*/false);
  EXPECT_TRUE(with_directory.directory_given);
  EXPECT_EQ(with_directory.directory, "dir.example.com");
  EXPECT_FALSE(with_directory.auto_account);
  EXPECT_TRUE(with_directory.oauth);
  EXPECT_FALSE(with_directory.start_login);
  EXPECT_EQ(with_directory.user_name, "refresh");
  EXPECT_EQ(with_directory.password, "access");
}

TEST(EngineMessageDataTest, ActivationResultsAreEitherACodeOrAnError) {
  const ActivationCodeMsgData success("ABCD-1234", "https://example.com/activate");
  EXPECT_EQ(success.error, OK_NO_ERROR);
  EXPECT_EQ(success.code, "ABCD-1234");
  EXPECT_TRUE(success.message.empty());

  const ActivationCodeMsgData failure(NETWORK_ERROR, "{{SERVERREQ.NONETWORKS}}");
  EXPECT_EQ(failure.error, NETWORK_ERROR);
  EXPECT_TRUE(failure.code.empty());
  EXPECT_EQ(failure.message, "{{SERVERREQ.NONETWORKS}}");
}

TEST(EngineMessageDataTest, ARecordReleasedThroughTheBaseReleasesEverythingItOwns) {
  // Run under the leak checker: every owned field must go with the record.
  auto servers = std::make_unique<ServerList>();
  servers->emplace_back(Json::objectValue)["id"] = "us-nyc-1";
  Json::Value list(Json::arrayValue);
  list.append("x");
  std::unique_ptr<rtc::MessageData> records[] = {
      std::make_unique<ServerTestData>(std::move(servers)),
      std::make_unique<JsonResultMsgData>(list),
      std::make_unique<StatSubscribeMessageData>(true, Json::Value(Json::arrayValue)),
      std::make_unique<SendLogReportMessageData>("a@b.c", "message", "file.log", ""),
  };
  for (auto& record : records) record.reset();
  SUCCEED();
}

TEST(EngineMessageDataTest, AccessorsReturnCopiesOfTheFieldsTheyName) {
  StringMessageData text("guid-1");
  std::string copy = text.GetData();
  copy += "-changed";
  EXPECT_EQ(text.GetData(), "guid-1");

  const SendLogReportMessageData report("a@b.c", "message", "file.log", "shown.log");
  const DirectoryOverrideData directory("dir.example.com", true);
  const LanguageMessageData language("de", "fr");
  const PostMessageData post("cmd", Json::Value());
  const NewAdapterMessageData adapter("adapter-guid", false);
  const NetworkShareConnectData share("ABC123", "second");
  const NetworkSharePeerAllowData peer("peer-uuid", true);
  const SpeedtestMessageData speedtest(false, "test-guid");
  struct Case {
    std::string got;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{report.GetEmail(), "a@b.c"},
                                         {report.GetMessage(), "message"},
                                         {report.GetFilename(), "file.log"},
                                         {report.GetDisplayFilename(), "shown.log"},
                                         {directory.GetDirectory(), "dir.example.com"},
                                         {language.language(), "de"},
                                         {language.systemLanguage(), "fr"},
                                         {post.GetCmd(), "cmd"},
                                         {adapter.getGuid(), "adapter-guid"},
                                         {share.GetConnectCode(), "ABC123"},
                                         {peer.GetUUID(), "peer-uuid"},
                                         {speedtest.guid(), "test-guid"}}) {
    EXPECT_EQ(c.got, c.want);
  }

  ServerTestData test(std::make_unique<ServerList>(1));
  std::unique_ptr<ServerList> taken = std::move(test.servers);
  EXPECT_EQ(taken->size(), 1u);
  EXPECT_EQ(test.servers, nullptr) << "the handler moves the list out of the record";
}

}  // namespace
}  // namespace brevanto
