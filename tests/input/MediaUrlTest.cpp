#include "input/MediaUrl.h"

#include <gtest/gtest.h>

TEST(MediaUrlTest, CredentialsGoAfterTheSchemeEscaped)
{
    EXPECT_EQ(L"rtsp://u:p@cam/x", InsertUrlCredentials(L"rtsp://cam/x", L"u", L"p"));
    // Characters that would end the host part early, or split user and password, are escaped.
    EXPECT_EQ(L"rtsp://a%2Fb%40c:p%3Aw%23%3F%20%25@cam:554/x",
              InsertUrlCredentials(L"rtsp://cam:554/x", L"a/b@c", L"p:w#? %"));
    // Non-ASCII text is escaped as UTF-8.
    EXPECT_EQ(L"rtsp://%C3%A9:p@cam", InsertUrlCredentials(L"rtsp://cam", L"\u00e9", L"p"));
    // Only the first "://" counts.
    EXPECT_EQ(L"rtmp://u:p@host/app?next=rtmp://other", InsertUrlCredentials(L"rtmp://host/app?next=rtmp://other", L"u", L"p"));
}

TEST(MediaUrlTest, IncompleteCredentialsLeaveTheUrl)
{
    EXPECT_EQ(L"rtsp://cam/x", InsertUrlCredentials(L"rtsp://cam/x", L"", L"p"));
    EXPECT_EQ(L"rtsp://cam/x", InsertUrlCredentials(L"rtsp://cam/x", L"u", L""));
    EXPECT_EQ(L"cam/x", InsertUrlCredentials(L"cam/x", L"u", L"p"));
}

TEST(MediaUrlTest, PasswordsAreMaskedForLogs)
{
    EXPECT_EQ(L"rtsp://u:***@cam/x", MaskUrlCredentials(L"rtsp://u:p@cam/x"));
    EXPECT_EQ(L"rtsp://u:***@cam:554/x", MaskUrlCredentials(InsertUrlCredentials(L"rtsp://cam:554/x", L"u", L"p:w#?/@")));
    // An unescaped password with '/' or '@' in it is still hidden.
    EXPECT_EQ(L"rtsp://u:***@cam/x", MaskUrlCredentials(L"rtsp://u:pa/ss@w@cam/x"));
    EXPECT_EQ(L"rtsp://cam:554/x", MaskUrlCredentials(L"rtsp://cam:554/x"));
    EXPECT_EQ(L"rtsp://user@cam/x", MaskUrlCredentials(L"rtsp://user@cam/x"));
    EXPECT_EQ(L"/media/a:b@c.mp4", MaskUrlCredentials(L"/media/a:b@c.mp4"));
}
