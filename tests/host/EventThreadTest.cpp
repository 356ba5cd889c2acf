#include "host/EventThread.h"

#include "host/DiscoveryNotifier.h"
#include "host/GlobalVars.h"
#include "host/TYXEvent.h"
#include "platform/Thread.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct stSent
{
    int32_t type;
    std::map<std::string, std::string> values;
    int32_t flag;
    bool hasSequence;
};

class CRecordingNotifier : public CDiscoveryNotifier
{
public:
    int32_t SendDiscoveryMessage(int32_t messageType, const std::map<std::string, std::string> &values, int32_t flag,
                                 const std::string *sequence) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back({messageType, values, flag, sequence != nullptr});
        m_changed.notify_all();
        return 0;
    }
    // Waits until count messages were sent (bounded, so a failure cannot hang the suite).
    std::vector<stSent> WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_sent.size() >= count; });
        return m_sent;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<stSent> m_sent;
};

stTYXEvent MakeEvent(int32_t type, const std::wstring &worker)
{
    stTYXEvent event;
    event.type = type;
    event.workerId = 0x10010004;
    if (!worker.empty())
        event.attributes["WorkerName"] = stTYXEventValue::WText(worker);
    return event;
}

} // namespace

class EventTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ClearTYXEventQueue();
        CTYXGVMS::ResetForTests();
        SetPublicWriters(L"LiveOut", L"Recorder", L"Preview");
    }
    void TearDown() override
    {
        ClearTYXEventQueue();
        CTYXGVMS::ResetForTests();
    }
    static void SetPublicWriters(const std::wstring &live, const std::wstring &record, const std::wstring &preview)
    {
        CTYXGVMS::GeneralSettings().LiveBCWriter = live;
        CTYXGVMS::GeneralSettings().RecordWriter = record;
        CTYXGVMS::GeneralSettings().PreviewWriter = preview;
    }
};

TEST_F(EventTest, ReaderEventsAreQueuedWithANarrowWorkerName)
{
    const int64_t before = std::time(nullptr);
    stTYXEvent event = MakeEvent(TYX_EVENT_SOURCE_OPENED, L"Cam\u4e00");
    event.attributes["InputPath"] = stTYXEventValue::WText(L"rtsp://u:***@cam/x");
    const int32_t first = ReportTYXEvent(event);
    const int32_t second = ReportTYXEvent(MakeEvent(TYX_EVENT_SOURCE_CLOSED, L""));
    ASSERT_GT(first, 0);
    EXPECT_EQ(first + 1, second);
    EXPECT_EQ(2u, QueuedTYXEventCount());

    stTYXEvent queued;
    ASSERT_TRUE(PopTYXEvent(queued));
    EXPECT_EQ(first, queued.id);
    EXPECT_EQ(TYX_EVENT_SOURCE_OPENED, queued.type);
    EXPECT_EQ(0x10010004, queued.workerId);
    EXPECT_GE(queued.time, before);
    EXPECT_LE(queued.time, std::time(nullptr));
    EXPECT_EQ(TYX_EVENT_VALUE_TEXT, queued.attributes["WorkerName"].valueType);
    EXPECT_EQ("Cam\xe4\xb8\x80", queued.attributes["WorkerName"].text);
    EXPECT_EQ(TYX_EVENT_VALUE_WTEXT, queued.attributes["InputPath"].valueType);
    ASSERT_TRUE(PopTYXEvent(queued));
    EXPECT_EQ(0u, queued.attributes.count("WorkerName"));
    EXPECT_FALSE(PopTYXEvent(queued));
}

TEST_F(EventTest, RefusedEventsAreLoggedAndStillUseAnId)
{
    CLogCapture log;
    const int32_t before = ReportTYXEvent(MakeEvent(TYX_EVENT_SOURCE_OPENED, L"A"));
    EXPECT_EQ(-1, ReportTYXEvent(MakeEvent(7, L"A")));
    EXPECT_TRUE(log.Contains(L"[ReportTYXEvent]Unexpected Event(Type=7, Id=" + std::to_wstring(before + 1) + L") got, rejected.", 3));
    // A writer that is public only in another letter case.
    EXPECT_EQ(0, ReportTYXEvent(MakeEvent(TYX_EVENT_OUTPUT_STARTED, L"RECORDER")));
    EXPECT_TRUE(log.Contains(L"[ReportTYXEvent]The public writer stated Event(Type=33, Id=", 3));
    EXPECT_EQ(0, ReportTYXEvent(MakeEvent(TYX_EVENT_OUTPUT_STOPPED, L"Other")));
    EXPECT_TRUE(log.Contains(L"[ReportTYXEvent]The public writer stopped Event(Type=34, Id=", 3));
    EXPECT_EQ(before + 4, ReportTYXEvent(MakeEvent(TYX_EVENT_SOURCE_OPENED, L"A")));
    EXPECT_EQ(2u, QueuedTYXEventCount());
}

TEST_F(EventTest, PublicWritersGetTheirTagAndEventName)
{
    struct stCase
    {
        int32_t type;
        std::wstring writer;
        std::string tag;
        std::string name;
    };
    const stCase cases[] = {
        {TYX_EVENT_OUTPUT_STOPPED, L"LiveOut", "LIVE_BROADCAST", "BCLiveStopped"},
        {TYX_EVENT_OUTPUT_STARTED, L"Recorder", "ALLRECORDING", "RecordStarted"},
        {TYX_EVENT_OUTPUT_STOPPED, L"Preview", "LOCALPREVIEW", "PreviewStopped"},
    };
    for (const stCase &c : cases) {
        stTYXEvent event = MakeEvent(c.type, c.writer);
        event.attributes["EventName"] = stTYXEventValue::Text("replaced");
        ASSERT_GT(ReportTYXEvent(event), 0);
        stTYXEvent queued;
        ASSERT_TRUE(PopTYXEvent(queued));
        EXPECT_EQ(c.tag, queued.attributes["WorkerName"].text);
        EXPECT_EQ(c.name, queued.attributes["EventName"].text);
    }

    // An unconfigured live writer matches an event without a writer name.
    SetPublicWriters(L"", L"Recorder", L"Preview");
    ASSERT_GT(ReportTYXEvent(MakeEvent(TYX_EVENT_OUTPUT_STARTED, L"")), 0);
    stTYXEvent queued;
    ASSERT_TRUE(PopTYXEvent(queued));
    EXPECT_EQ("BCLiveStarted", queued.attributes["EventName"].text);
    EXPECT_EQ(0u, queued.attributes.count("WorkerName"));
}

TEST_F(EventTest, TheThreadAnnouncesWriterEventsAndDropsTheRest)
{
    auto notifier = std::make_shared<CRecordingNotifier>();
    CTYXEventThread thread;
    thread.SetUnitSerial("SN-0042");
    thread.SetNotifier(notifier);
    ASSERT_EQ(0, thread.Start());

    ReportTYXEvent(MakeEvent(TYX_EVENT_SOURCE_OPEN_FAILED, L"Cam"));
    ReportTYXEvent(MakeEvent(TYX_EVENT_SOURCE_OPENED, L"Cam"));
    stTYXEvent stopped = MakeEvent(TYX_EVENT_OUTPUT_STOPPED, L"Recorder");
    stopped.attributes["OutputName"] = stTYXEventValue::Text("day1.mp4");
    stopped.attributes["Reason"] = stTYXEventValue::Text("On demand.");
    stopped.attributes["Count"] = stTYXEventValue::Int32(-3);
    stopped.attributes["Big"] = stTYXEventValue::Int64(1LL << 40);
    stopped.attributes["Flag"] = stTYXEventValue::Bool(true);
    stopped.attributes["Odd"].valueType = 99;
    const int32_t id = ReportTYXEvent(stopped);
    ReportTYXEvent(MakeEvent(TYX_EVENT_OUTPUT_STARTED, L"LiveOut"));

    const std::vector<stSent> sent = notifier->WaitFor(2);
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(TYX_DISCOVERY_NOTIFICATION, sent[0].type);
    EXPECT_EQ(1, sent[0].flag);
    EXPECT_FALSE(sent[0].hasSequence);
    const auto &values = sent[0].values;
    EXPECT_EQ("ALLRECORDING", values.at("WorkerName"));
    EXPECT_EQ("RecordStopped", values.at("EventName"));
    EXPECT_EQ("RecordStopped", values.at("Event")) << "the key the peers read";
    EXPECT_EQ("day1.mp4", values.at("OutputName"));
    EXPECT_EQ("On demand.", values.at("Reason"));
    EXPECT_EQ("SN-0042", values.at("PSN"));
    EXPECT_EQ(std::to_string(id), values.at("EventId"));
    EXPECT_FALSE(values.at("EventTime").empty());
    EXPECT_EQ("-3", values.at("Count"));
    EXPECT_EQ("1099511627776", values.at("Big"));
    EXPECT_EQ("True", values.at("Flag"));
    EXPECT_EQ(0u, values.count("Odd"));
    EXPECT_EQ("BCLiveStarted", sent[1].values.at("EventName"));
    EXPECT_EQ("BCLiveStarted", sent[1].values.at("Event"));

    EXPECT_EQ(0, thread.StopEventProcThread());
    // Reported after the stop: they wait in the queue, nobody takes them.
    ReportTYXEvent(MakeEvent(TYX_EVENT_OUTPUT_STARTED, L"Preview"));
    EXPECT_EQ(1u, QueuedTYXEventCount());
}

TEST_F(EventTest, WithoutADiscovererWriterEventsAreDropped)
{
    auto notifier = std::make_shared<CRecordingNotifier>();
    CTYXEventThread thread;
    ASSERT_EQ(0, thread.Start());
    ReportTYXEvent(MakeEvent(TYX_EVENT_OUTPUT_STARTED, L"LiveOut"));
    ReportTYXEvent(MakeEvent(TYX_EVENT_SOURCE_OPENED, L"Cam"));
    // The thread takes both out of the queue without anybody to send to.
    for (int i = 0; i < 1000 && QueuedTYXEventCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(0u, QueuedTYXEventCount());
    // Once a discoverer exists, the next writer event goes out.
    thread.SetNotifier(notifier);
    ReportTYXEvent(MakeEvent(TYX_EVENT_OUTPUT_STOPPED, L"LiveOut"));
    EXPECT_EQ(1u, notifier->WaitFor(1).size());
    EXPECT_EQ(0, thread.StopEventProcThread());
}

// A discoverer that hangs in a send keeps the thread past its stop; a second thread must not start
// beside it, on the same queue and the same stop event, until it has ended.
TEST_F(EventTest, NoSecondThreadStartsWhileAnAbandonedOneRuns)
{
    class CHangingNotifier : public CDiscoveryNotifier
    {
    public:
        int32_t SendDiscoveryMessage(int32_t, const std::map<std::string, std::string> &, int32_t,
                                     const std::string *) override
        {
            entered.count_down();
            release.wait();
            return 0;
        }
        std::latch entered{1};
        std::latch release{1};
    };
    auto notifier = std::make_shared<CHangingNotifier>();
    CTYXEventThread thread;
    thread.SetNotifier(notifier);
    ASSERT_EQ(0, thread.Start());
    ReportTYXEvent(MakeEvent(TYX_EVENT_OUTPUT_STARTED, L"LiveOut"));
    notifier->entered.wait();

    CLogCapture log;
    EXPECT_EQ(static_cast<int32_t>(TYX_STILL_ACTIVE), thread.StopEventProcThread());
    EXPECT_EQ(-EBUSY, thread.Start());
    EXPECT_TRUE(log.Contains(L"from the last stop still runs; not started again.", 3));

    notifier->release.count_down();
    int32_t started = -EBUSY;
    while (started == -EBUSY) {
        started = thread.Start();
        std::this_thread::yield();
    }
    EXPECT_EQ(0, started);
    EXPECT_EQ(0, thread.StopEventProcThread());
}

TEST_F(EventTest, StopEmptiesTheQueueEvenWithoutAThread)
{
    ReportTYXEvent(MakeEvent(TYX_EVENT_SOURCE_OPENED, L"Cam"));
    CTYXEventThread thread;
    thread.StopEventProcThread();
    EXPECT_EQ(0u, QueuedTYXEventCount());
}

TEST(EventTimeTest, MonthAndDayHaveNoLeadingZeros)
{
    const char *saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ("2024-5-7 09:03:00", CTYXEventThread::FormatEventTime(1715072580));
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
