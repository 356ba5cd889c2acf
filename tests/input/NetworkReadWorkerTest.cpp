#include "input/NrtMRdrWorker.h"

#include "ReadWorkerRun.h"
#include "ReadWorkerTestSupport.h"

#include "host/GlobalVars.h"
#include "host/TYXEvent.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace {

constexpr uint32_t kWorker = 0x01030000;
constexpr uint32_t kVideoOut = kWorker + 1;
constexpr uint32_t kAudioOut = kWorker + 2;
constexpr int32_t kH264 = 27;
constexpr int32_t kAac = 86018;
const AVRational k90k{1, 90000};

// A scripted network worker with its protected stamping and base-time operations open to the tests.
class CScriptedNetWorker : public CScriptedWorker<CNRTMediaReadWorker>
{
public:
    CScriptedNetWorker(const ConsumerLinkMap *links, stFakeClock &clock) : CScriptedWorker(kWorker, links, clock) {}
    using CMultiStrmMediaReadWorker::FindStream;
    using CMultiStrmMediaReadWorker::GetStrmBaseTimeInPktsRcving;
    using CMultiStrmMediaReadWorker::SkipStreamBacklogs;
    void RequestExit() { m_exitEvent->Set(); }
};

stMediaSourceReadWorkerConfig RtspConfig()
{
    return MakeSourceConfig(kWorker, TYX_MS_RTSP, L"rtsp://cam/x", false);
}

// Video at 25 fps in 1/90000: packet n has pts = dts = n x 3600.
CScriptReader::stPacket VideoPacket(int n, bool key, int64_t readUs = 40000)
{
    return {0, int64_t(n) * 3600, int64_t(n) * 3600, 3600, key, readUs, 1};
}

// The same with B-frames: decode order P B B P B B ..., the P shown after its two B-frames, every
// picture one frame after its dts could allow, so that pts - dts is 3 frames (P) or 0 (B).
CScriptReader::stPacket BFramePacket(int n, bool key, int64_t readUs = 40000)
{
    const int shown = n % 3 == 0 ? n + 2 : n - 1;
    return {0, int64_t(shown + 1) * 3600, int64_t(n) * 3600, 3600, key, readUs, 1};
}

// AAC-like audio in 1/48000: packet n at n x 1024 samples.
CScriptReader::stPacket AudioPacket(int n, int64_t readUs = 0)
{
    return {1, int64_t(n) * 1024, int64_t(n) * 1024, 1024, true, readUs, 1};
}

// A scripted network worker of its own, for cases that run several in one test: video at 25 fps
// and, with audio, a 48 kHz sound stream.
struct stScriptedNetRun
{
    stFakeClock clock;
    CTestConsumers consumers;
    std::shared_ptr<CScriptedNetWorker> worker;

    explicit stScriptedNetRun(bool audio)
    {
        consumers.Add(kVideoOut, TYX_PKT_KIND_CODED_VIDEO);
        if (audio)
            consumers.Add(kAudioOut, TYX_PKT_KIND_CODED_AUDIO);
        worker = std::make_shared<CScriptedNetWorker>(&consumers.Links(), clock);
        worker->script->AddStream(0, 0, k90k, AVRational{25, 1}, kH264);
        if (audio)
            worker->script->AddStream(1, 1, AVRational{1, 48000}, AVRational{0, 1}, kAac);
        worker->SetSkipBacklogs(false);
    }
    // Everything an output got once the main thread has ended at the end of the script and the
    // stream threads have sent what they hold; the worker is stopped then.
    void Finish()
    {
        WaitUntil([&] { return worker->GetWorkingStep() == 31; }, 10000);
        WaitUntil([&] { return worker->PendingStreamPackages() == 0; }, 10000);
        StopReadWorker(*worker);
    }
};

// A live source whose picture and sound come unlike each other: a picture every 40 ms, 10 ms after
// its time; the sound in bursts of five packets, 50 ms after the last one's time, from packet
// audioFirst on. Each package carries its number in its duration, so that the consumer finds its
// time in the source. The picture and the sound are at the given container indexes.
void PushPictureAndSound(CScriptReader &script, int videoCount, int audioFirst, int audioCount, int16_t videoIndex = 0,
                         int16_t audioIndex = 1)
{
    std::vector<std::pair<int64_t, CScriptReader::stPacket>> arrivals;
    for (int n = 0; n < videoCount; ++n) {
        CScriptReader::stPacket packet = VideoPacket(n, n % 25 == 0);
        packet.stream = videoIndex;
        packet.duration = 3600 + n;
        arrivals.emplace_back(int64_t(n) * 40000 + 10000, packet);
    }
    for (int m = audioFirst; m < audioFirst + audioCount; ++m) {
        CScriptReader::stPacket packet = AudioPacket(m);
        packet.stream = audioIndex;
        packet.duration = 1024 + m;
        arrivals.emplace_back(int64_t(m / 5 + 1) * 5 * 1024 * 1000000 / 48000 + 50000, packet);
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    int64_t previous = 0;
    for (auto &[at, packet] : arrivals) {
        packet.readUs = at - previous;
        previous = at;
        script.Push(packet);
    }
}

// A package's stamp less its time in the source (µs), found by the number in its duration.
int64_t StampLessSourceTime(const stSeenPackage &seen, int32_t mediaType)
{
    if (mediaType == TYX_MEDIA_VIDEO) {
        const int64_t n = std::llround(double(seen.duration - 40000) * 0.09);
        return seen.pts - n * 40000;
    }
    const int64_t m = std::llround((double(seen.duration) - 1024 * 1000000.0 / 48000) * 48000 / 1000000);
    return seen.pts - m * 1024 * 1000000 / 48000;
}

class NetworkReadWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CTYXGVMS::ResetForTests();
        ClearTYXEventQueue();
        consumers.Add(kVideoOut, TYX_PKT_KIND_CODED_VIDEO);
        worker = std::make_shared<CScriptedNetWorker>(&consumers.Links(), clock);
        worker->SetReopenWaits(20, 20);
        worker->SetOpenRetryWait(20);
        worker->script->AddStream(0, 0, k90k, AVRational{25, 1}, kH264);
    }
    void TearDown() override { ClearTYXEventQueue(); }

    // Configures the worker and opens its reader without starting its threads.
    void OpenDirectly(const stMediaSourceReadWorkerConfig &config)
    {
        ASSERT_EQ(0, worker->CopyInConfiguration(&config));
        ASSERT_GT(worker->Reader()->Reopen(), 0);
        worker->OnMediaSourceOpenned(false);
    }

    // Everything the video output gets until the main thread has ended at the end of the script
    // and the stream thread has sent what it holds; the worker is stopped then.
    std::vector<stSeenPackage> TakeAll()
    {
        WaitUntil([&] { return worker->GetWorkingStep() == 31; }, 10000);
        WaitUntil([&] { return worker->PendingStreamPackages() == 0; }, 10000);
        StopReadWorker(*worker);
        return consumers.TakeUntil(kVideoOut, [](const auto &) { return true; }, 0);
    }

    // An RTSP camera that states its start time (1700000000 s since 1970), forty pictures long,
    // played to its end with no picture dropped but the first thirty: what the video output got.
    std::vector<stSeenPackage> PlayNtpCamera()
    {
        auto config = RtspConfig();
        config.UseNTP = 1;
        worker->script->SetRealtimeStart(1700000000000000LL);
        worker->SetReopenFlags(false, false);
        worker->SetSkipBacklogs(false);
        for (int n = 0; n < 40; ++n)
            worker->script->Push(VideoPacket(n, n == 0, 1000));
        EXPECT_EQ(0, StartReadWorker(*worker, config));
        return TakeAll();
    }

    stFakeClock clock;
    CTestConsumers consumers;
    std::shared_ptr<CScriptedNetWorker> worker;
};

} // namespace

TEST_F(NetworkReadWorkerTest, StartPackagesAreDroppedAndTheHeldBackKeyFrameGoesFirst)
{
    worker->SetSkipBacklogs(false);
    worker->SetReopenFlags(false, false);
    // 25 packets find the base time (one second at 25 fps); then 40 more reach the stream thread.
    for (int n = 0; n < 25; ++n)
        worker->script->Push(VideoPacket(n, n == 0));
    for (int n = 25; n < 65; ++n)
        worker->script->Push(VideoPacket(n, n == 35));
    ASSERT_EQ(0, StartReadWorker(*worker, RtspConfig()));
    const auto all = TakeAll();
    const auto video = DataOnly(all);
    // Of the 40 queued packets the first 30 are dropped; the key frame among them goes first.
    ASSERT_EQ(11u, video.size());
    EXPECT_TRUE(video[0].key());
    EXPECT_FALSE(video[1].key());
    EXPECT_EQ(video[1].pts - 40000, video[0].pts);
    // Stamps continue from the base found on arrival of packet 24 (300 ms configured delay).
    for (size_t i = 2; i < video.size(); ++i)
        EXPECT_EQ(video[1].pts + int64_t(i - 1) * 40000, video[i].pts);
    const auto state = worker->FindStream(0);
    ASSERT_TRUE(state);
    EXPECT_EQ(24 * 3600, state->localBasePts);
    // The configuration's look at the source is the session that the worker reads.
    EXPECT_EQ(1, worker->script->OpenCount());
}

TEST_F(NetworkReadWorkerTest, BacklogSkippingReadsUntilReadsHaveToWait)
{
    CLogCapture log;
    worker->SetReopenFlags(false, false);
    // 50 packets that come at once (buffered), then packets that each take 40 ms.
    for (int n = 0; n < 50; ++n)
        worker->script->Push(VideoPacket(n, n % 25 == 0, 1000));
    for (int n = 50; n < 120; ++n)
        worker->script->Push(VideoPacket(n, n % 25 == 0, 40000));
    ASSERT_EQ(0, StartReadWorker(*worker, RtspConfig()));
    ASSERT_TRUE(WaitUntil([&] { return log.Contains(L"Stream Backlogs cleaned with"); }, 10000));
    StopReadWorker(*worker);
    // The 50 quick ones and six that had to wait.
    EXPECT_TRUE(log.Contains(L"NRTMediaReadWorker[Source1:1030000]Stream Backlogs cleaned with 56 pkts discarded.", 5));
}

TEST_F(NetworkReadWorkerTest, BacklogSkippingGivesUpAfterThreeSeconds)
{
    worker->SetSkipBacklogs(false);
    OpenDirectly(RtspConfig());
    for (int n = 0; n < 400; ++n)
        worker->script->Push(VideoPacket(n, false, 10000)); // never a slow read
    int64_t read = 0;
    EXPECT_EQ(TYX_SKIP_TIMED_OUT, worker->SkipStreamBacklogs(read));
    EXPECT_EQ(300, read); // the package that took the reads past 2999 ms
    worker->Reader()->Reopen();
    worker->OnMediaSourceOpenned(false);

    worker->script->Push({0, 0, 0, 0, false, 0, -5});
    EXPECT_EQ(TYX_SKIP_READ_ERROR, worker->SkipStreamBacklogs(read));
    worker->script->Push({0, 0, 0, 0, false, 0, 0});
    EXPECT_EQ(TYX_SKIP_END_OF_STREAM, worker->SkipStreamBacklogs(read));
    worker->Reader()->Close();
    EXPECT_EQ(TYX_SKIP_READER_CLOSED, worker->SkipStreamBacklogs(read));
}

// A camera whose sound ended: the picture catches up, the sound never does, and packets of a stream
// nobody waits for come in between. The skip still ends at its deadline, and at a stop.
TEST_F(NetworkReadWorkerTest, BacklogSkippingEndsAtItsDeadlineWhenATrackStoppedSending)
{
    worker->script->AddStream(1, 1, AVRational{1, 48000}, AVRational{0, 1}, kAac);
    worker->SetSkipBacklogs(false);
    OpenDirectly(MakeSourceConfig(kWorker, TYX_MS_RTSP, L"rtsp://cam/x", true));
    const auto fill = [&] {
        for (int n = 0; n < 3; ++n)
            worker->script->Push(AudioPacket(n, 1000));
        for (int n = 0; n < 400; ++n) {
            worker->script->Push(VideoPacket(n, n % 25 == 0, 40000)); // every read waits
            worker->script->Push({7, int64_t(n) * 3600, int64_t(n) * 3600, 3600, true, 0, 1});
        }
    };
    fill();
    int64_t read = 0;
    EXPECT_EQ(TYX_SKIP_TIMED_OUT, worker->SkipStreamBacklogs(read));
    // Three seconds of 40 ms reads, not the whole script.
    EXPECT_GE(read, 140);
    EXPECT_LE(read, 160);

    worker->Reader()->Reopen();
    worker->OnMediaSourceOpenned(false);
    fill();
    worker->RequestExit();
    EXPECT_EQ(TYX_SKIP_TIMED_OUT, worker->SkipStreamBacklogs(read));
    EXPECT_EQ(0, read);
}

TEST_F(NetworkReadWorkerTest, BaseTimeByArrivalUsesTheConfiguredDelay)
{
    auto config = RtspConfig();
    config.Streams[1].EstmtDly = 200;
    OpenDirectly(config);
    for (int n = 0; n < 30; ++n)
        worker->script->Push(VideoPacket(n, n == 0, 40000));
    std::vector<int16_t> found;
    ASSERT_EQ(1, worker->GetStrmBaseTimeInPktsRcving({}, &found));
    EXPECT_EQ(std::vector<int16_t>{0}, found);
    const auto state = worker->FindStream(0);
    // Found at the 25th packet (a second's worth); the clock stood there after its read.
    EXPECT_EQ(clock.Now() - 200000, state->streamBaseTime);
    EXPECT_EQ(24 * 3600, state->basePts);
    EXPECT_EQ(25, state->packetsRead);

    // In blocks: a gap longer than PktItvMax starts a block; the second block is the start.
    config.Streams[1].PktInBlock = 1;
    config.Streams[1].PktItvMax = 100;
    config.Streams[1].BlocksSkipAtBegin = 2;
    worker->Reader()->Close();
    OpenDirectly(config);
    for (int n = 0; n < 5; ++n)
        worker->script->Push(VideoPacket(n, false, 10000));
    worker->script->Push(VideoPacket(5, false, 500000));
    worker->script->Push(VideoPacket(6, false, 10000));
    worker->script->Push(VideoPacket(7, false, 500000));
    found.clear();
    ASSERT_EQ(1, worker->GetStrmBaseTimeInPktsRcving({}, &found));
    EXPECT_EQ(6 * 3600, worker->FindStream(0)->basePts);

    worker->script->Push({0, 0, 0, 0, false, 0, 0});
    EXPECT_EQ(TYX_SBT_END_OF_STREAM, worker->GetStrmBaseTimeInPktsRcving({}, nullptr));
}

TEST_F(NetworkReadWorkerTest, FrameRatesOutsideTheValidRangeArePublishedAsThirty)
{
    struct stCase
    {
        AVRational source;
        float configured;
        float published;
    };
    const stCase cases[] = {{{8, 1}, 0.0f, 30.0f},   {{121, 1}, 0.0f, 30.0f},  {{30000, 1001}, 0.0f, 29.97003f},
                            {{8, 1}, 25.0f, 25.0f}, {{50, 1}, 29.97f, 29.97003f}};
    for (const stCase &c : cases) {
        stFakeClock localClock;
        CTestConsumers localConsumers;
        CScriptedNetWorker local(&localConsumers.Links(), localClock);
        local.script->AddStream(0, 0, k90k, c.source, kH264);
        auto config = RtspConfig();
        config.Streams[1].OutputFramerate = c.configured;
        ASSERT_EQ(0, local.CopyInConfiguration(&config));
        local.OnMediaSourceOpenned(false);
        const auto params = local.GetOutputParametersMap();
        ASSERT_TRUE(params.has_value());
        EXPECT_NEAR(c.published, params->at(kVideoOut).frameRate, 0.001) << c.source.num << "/" << c.source.den;
        EXPECT_EQ(1, params->at(kVideoOut).timeBase.num);
        EXPECT_EQ(1000000, params->at(kVideoOut).timeBase.den);
        EXPECT_EQ(kH264, params->at(kVideoOut).codecId);
    }
}

TEST_F(NetworkReadWorkerTest, AnInvalidCodecIdAfterAReopenKeepsTheEarlierOne)
{
    CLogCapture log;
    OpenDirectly(RtspConfig());
    worker->script->AddStream(0, 0, k90k, AVRational{25, 1}, 0);
    ASSERT_GT(worker->Reader()->Reopen(), 0);
    worker->OnMediaSourceOpenned(false);
    EXPECT_EQ(kH264, worker->GetOutputParametersMap()->at(kVideoOut).codecId);
    EXPECT_TRUE(log.Contains(L"MultiStrmMediaReadWorker[Source1]Invalid AVCodecId [=0] got for stream(0)!", 3));
    EXPECT_TRUE(log.Contains(L"MultiStrmMediaReadWorker[Source1]Backup AVCodecId [=27] used for stream(0).", 3));
}

// A relay numbers its streams in the order their first packets come: a camera that published its
// picture first and comes back sending its sound first has them the other way round.
TEST_F(NetworkReadWorkerTest, StreamsAtOtherIndexesAfterAReopenKeepTheirOwnMedia)
{
    // Without configured indexes (the best stream of each type), and with the first open's.
    for (const bool configuredIndexes : {false, true}) {
        stScriptedNetRun run(true);
        run.worker->SetReopenWaits(20, 20);
        run.worker->SetDropCounts(0, 0);
        // Reads wait for the script, so that every session is handed on whole.
        run.worker->script->SetBlocking(true, false);
        run.worker->script->RenumberStreamsAtOpen(2, {{0, 1}, {1, 0}});
        PushPictureAndSound(*run.worker->script, 100, 0, 200);
        auto config = MakeSourceConfig(kWorker, TYX_MS_RTSP, L"rtsp://cam/x", true);
        if (configuredIndexes) {
            config.Streams[1].avStrmId = 0;
            config.Streams[2].avStrmId = 1;
        }
        ASSERT_EQ(0, StartReadWorker(*run.worker, config));
        auto enough = [](const auto &seen) { return DataOnly(seen).size() >= 25; };
        ASSERT_TRUE(enough(run.consumers.TakeUntil(kVideoOut, enough, 30000)));
        ASSERT_TRUE(enough(run.consumers.TakeUntil(kAudioOut, enough, 30000)));
        run.worker->script->Push({0, 0, 0, 0, false, 0, -104});
        PushPictureAndSound(*run.worker->script, 100, 0, 200, 1, 0);
        auto enoughAfter = [](const auto &seen) {
            const size_t failed = FindFrom(seen, 0, [](const auto &p) { return p.length == TYX_SRC_READ_FAILED; });
            return failed < seen.size() && DataOnly({seen.begin() + failed, seen.end()}).size() >= 25;
        };
        run.consumers.TakeUntil(kVideoOut, enoughAfter, 30000);
        run.consumers.TakeUntil(kAudioOut, enoughAfter, 30000);
        StopReadWorker(*run.worker);
        EXPECT_EQ(2, run.worker->script->OpenCount());

        struct stExpected
        {
            uint32_t output;
            int32_t mediaType;
            int32_t kind;
            int32_t codecId;
            int16_t indexAfter;
        };
        for (const stExpected &expected : {stExpected{kVideoOut, TYX_MEDIA_VIDEO, TYX_PKT_KIND_CODED_VIDEO, kH264, 1},
                                           stExpected{kAudioOut, TYX_MEDIA_AUDIO, TYX_PKT_KIND_CODED_AUDIO, kAac, 0}}) {
            SCOPED_TRACE(testing::Message() << "configured indexes: " << configuredIndexes << ", output " << std::hex
                                            << expected.output);
            const auto all = run.consumers.TakeUntil(expected.output, [](const auto &) { return true; }, 0);
            const size_t failed = FindFrom(all, 0, [](const auto &p) { return p.length == TYX_SRC_READ_FAILED; });
            ASSERT_LT(failed, all.size());
            const auto returned = DataOnly({all.begin() + failed, all.end()});
            ASSERT_GE(returned.size(), 25u);
            const auto data = DataOnly(all);
            EXPECT_EQ(0, std::count_if(data.begin(), data.end(), [&](const stSeenPackage &p) {
                          return p.mediaType != expected.mediaType || p.kind != expected.kind;
                      })) << "packages of another media type, of " << data.size();
            EXPECT_EQ(0, std::count_if(returned.begin(), returned.end(),
                                       [&](const stSeenPackage &p) { return p.streamIndex != expected.indexAfter; }));
            // What the consumer is told of its stream fits what it gets.
            const stStreamParams params = run.worker->GetOutputParametersMap()->at(expected.output);
            EXPECT_EQ(expected.mediaType, params.mediaType);
            EXPECT_EQ(expected.codecId, params.codecId);
        }
    }
}

TEST_F(NetworkReadWorkerTest, AnInvalidCodecIdAfterAReopenKeepsTheEarlierOneOfItsOwnStream)
{
    stScriptedNetRun run(true);
    CLogCapture log;
    const auto config = MakeSourceConfig(kWorker, TYX_MS_RTSP, L"rtsp://cam/x", true);
    ASSERT_EQ(0, run.worker->CopyInConfiguration(&config));
    run.worker->OnMediaSourceOpenned(false);
    // The next open finds the sound at index 0, where the picture was, and without its codec.
    run.worker->script->AddStream(1, TYX_MEDIA_AUDIO, AVRational{1, 48000}, AVRational{0, 1}, 0);
    run.worker->script->RenumberStreamsAtOpen(2, {{0, 1}, {1, 0}});
    ASSERT_GT(run.worker->Reader()->Reopen(), 0);
    run.worker->OnMediaSourceOpenned(false);
    EXPECT_EQ(kAac, run.worker->GetOutputParametersMap()->at(kAudioOut).codecId);
    EXPECT_EQ(kH264, run.worker->GetOutputParametersMap()->at(kVideoOut).codecId);
    EXPECT_TRUE(log.Contains(L"MultiStrmMediaReadWorker[Source1]Backup AVCodecId [=86018] used for stream(0).", 3));
    StopReadWorker(*run.worker);
}

TEST_F(NetworkReadWorkerTest, NtpStartTimeBecomesTheBaseOnTheProgramClock)
{
    const auto all = PlayNtpCamera();
    EXPECT_EQ(1700000000000000LL + 28800000000LL, worker->BaseTimeUTC());
    const auto video = DataOnly(all);
    // 40 less the 30 dropped at the start, with the held-back key frame before them.
    ASSERT_EQ(11u, video.size());
    EXPECT_TRUE(video[0].key());
    // pts = base + pts in µs; dts = the clock when it was stamped.
    EXPECT_EQ(worker->BaseTimeUTC() + 30 * 40000, video[1].pts);
    EXPECT_EQ(video[1].pts - 40000, video[0].pts);
    EXPECT_EQ(40000, video[1].duration);
}

// The host's time stepped 60 s ahead since the program started: a camera's start, a time of day,
// meets the program clock as the host's clock reads now, so its pictures keep to the other sources.
TEST_F(NetworkReadWorkerTest, NtpStartTimeMeetsTheProgramClockThroughAStepOfTheHostsTime)
{
    clock.wallStepUs = 60000000;
    const auto all = PlayNtpCamera();
    EXPECT_EQ(1700000000000000LL + 28800000000LL - 60000000LL, worker->BaseTimeUTC());
    const auto video = DataOnly(all);
    ASSERT_EQ(11u, video.size());
    EXPECT_EQ(worker->BaseTimeUTC() + 30 * 40000, video[1].pts);
}

TEST_F(NetworkReadWorkerTest, WithoutAnNtpStartTimeTheArrivalGivesTheBase)
{
    auto config = MakeSourceConfig(kWorker, TYX_MS_RTMP, L"rtmp://cam/live/x", false);
    config.UseNTP = 1;
    worker->SetReopenFlags(false, false);
    worker->SetDropCounts(0, 0);
    worker->SetSkipBacklogs(false);
    // RTMP gives no start time: after three seconds of waiting for one, the arrival decides.
    for (int n = 0; n < 200; ++n)
        worker->script->Push(BFramePacket(n, n % 25 == 0, 40000));
    ASSERT_EQ(0, StartReadWorker(*worker, config));
    const auto all = TakeAll();
    const auto video = DataOnly(all);
    ASSERT_GT(video.size(), 50u);
    EXPECT_EQ(0, worker->BaseTimeUTC());
    const auto state = worker->FindStream(0);
    ASSERT_TRUE(state);
    // The base was found on arrival, 300 ms (EstmtDly) before the clock stood at the packet that
    // completed a second's worth, after three seconds of waiting for a start time.
    EXPECT_GT(state->basePts, 3000000LL * 90000 / 1000000);
    // Both stamps of every package come from that base: pts is never before dts, and the
    // source's reordering (pts - dts) survives in µs.
    for (const stSeenPackage &p : video) {
        EXPECT_GE(p.pts, p.dts);
        EXPECT_EQ(0, (p.pts - p.dts) % 40000);
        EXPECT_LE(p.pts - p.dts, 3 * 40000);
    }
    for (size_t i = 1; i < video.size(); ++i)
        EXPECT_EQ(video[i - 1].dts + 40000, video[i].dts) << i;
    const stSeenPackage &last = video.back();
    const int64_t lastDts = int64_t(199) * 3600;
    EXPECT_EQ(state->streamBaseTime + (lastDts - state->basePts) * 1000000 / 90000, last.dts);
}

TEST_F(NetworkReadWorkerTest, PtsIsNeverBeforeDtsWhicheverClockStamps)
{
    for (const uint8_t ntp : {uint8_t(0), uint8_t(1)}) {
        stScriptedNetRun run(false);
        run.worker->script->SetRealtimeStart(1700000000000000LL);
        run.worker->SetReopenFlags(false, false);
        for (int n = 0; n < 100; ++n)
            run.worker->script->Push(BFramePacket(n, n % 25 == 0, 40000));
        auto config = RtspConfig();
        config.UseNTP = ntp;
        ASSERT_EQ(0, StartReadWorker(*run.worker, config));
        WaitUntil([&] { return run.worker->GetWorkingStep() == 31; }, 10000);
        WaitUntil([&] { return run.worker->PendingStreamPackages() == 0; }, 10000);
        StopReadWorker(*run.worker);
        const auto video = DataOnly(run.consumers.Take(kVideoOut));
        ASSERT_GT(video.size(), 20u) << "UseNTP " << int(ntp);
        for (const stSeenPackage &p : video) {
            EXPECT_GE(p.pts, p.dts) << "UseNTP " << int(ntp);
            EXPECT_EQ(0, (p.pts - p.dts) % 40000) << "UseNTP " << int(ntp);
        }
    }
}

TEST_F(NetworkReadWorkerTest, PictureAndSoundOfOneMomentCarryOneStampHoweverTheyArrive)
{
    struct stCase
    {
        const char *name;
        int audioFirst;     // the sound's first packet: after the base-time search, a silent start
        uint8_t useNTP;     // a source that gives no start time of its own
    };
    const stCase cases[] = {{"both streams found by their arrival", 0, 0},
                            {"sound that starts after the search", 250, 0},
                            {"no start time with NTP asked for", 0, 1}};
    for (const stCase &c : cases) {
        SCOPED_TRACE(c.name);
        stScriptedNetRun run(true);
        run.worker->SetReopenFlags(false, false);
        PushPictureAndSound(*run.worker->script, 300, c.audioFirst, 560 - c.audioFirst);
        // The configuration gives the picture 300 ms of delay and the sound 150 ms.
        auto config = MakeSourceConfig(kWorker, TYX_MS_RTMP, L"rtmp://cam/live/x", true);
        config.UseNTP = c.useNTP;
        ASSERT_EQ(0, StartReadWorker(*run.worker, config));
        run.Finish();
        const auto video = DataOnly(run.consumers.Take(kVideoOut));
        const auto audio = DataOnly(run.consumers.Take(kAudioOut));
        ASSERT_GT(video.size(), 20u);
        ASSERT_GT(audio.size(), 20u);
        // The held-back key frame goes first, moved to just before the next picture.
        const int64_t origin = StampLessSourceTime(video[1], TYX_MEDIA_VIDEO);
        int64_t farthest = 0;
        for (size_t i = 1; i < video.size(); ++i)
            farthest = std::max(farthest, int64_t(std::llabs(StampLessSourceTime(video[i], TYX_MEDIA_VIDEO) - origin)));
        for (const stSeenPackage &p : audio)
            farthest = std::max(farthest, int64_t(std::llabs(StampLessSourceTime(p, TYX_MEDIA_AUDIO) - origin)));
        EXPECT_LE(farthest, 1) << "µs between the stamps of one moment";
        for (const auto *stream : {&video, &audio}) {
            for (size_t i = 1; i < stream->size(); ++i)
                EXPECT_GT((*stream)[i].dts, (*stream)[i - 1].dts) << i;
        }
    }
}

// A camera whose clock runs `rate` times the host's, in runs of its encoder (seconds of its own
// clock each, its stamps from 0 every time, `gapUs` of silence between runs on one session):
// picture and sound arrive 10 ms after their time, but for the first `burstUs` of each later run,
// which the camera made while it reconnected and sends at once, and for the start of the first run
// when it is read `lateUs` late (what waited read twice as fast as real time until caught up).
// Each package carries a number of its own in its duration; what each number was is kept in `sent`.
struct stCameraPacket
{
    int32_t mediaType = 0;
    int64_t mediaUs = 0;   // on the camera's clock
    int64_t arrivalUs = 0; // from the first read on
    int32_t run = 0;
};
std::vector<stCameraPacket> MakeCamera(std::vector<CScriptReader::stPacket> &script, const std::vector<double> &runs,
                                       double rate, int64_t gapUs, int64_t burstUs = 0, int64_t lateUs = 0)
{
    std::vector<std::pair<CScriptReader::stPacket, stCameraPacket>> all;
    int64_t runStart = 0;
    int32_t number = 0;
    for (size_t r = 0; r < runs.size(); ++r) {
        const int64_t length = int64_t(runs[r] * 1000000);
        const int64_t burst = r > 0 ? burstUs : 0;
        const int64_t late = r == 0 ? lateUs : 0;
        const auto arrival = [&](int64_t us) {
            const int64_t onTime = std::max(int64_t(double(us) / rate), burst) + 10000;
            return runStart + std::max(onTime, late + onTime / 2);
        };
        for (int n = 0; int64_t(n) * 40000 < length; ++n, ++number) {
            CScriptReader::stPacket packet = VideoPacket(n, n % 25 == 0);
            packet.duration = 3600 + number;
            all.push_back({packet, {TYX_MEDIA_VIDEO, int64_t(n) * 40000, arrival(int64_t(n) * 40000), int32_t(r)}});
        }
        for (int m = 0; int64_t(m) * 1024 * 1000000 / 48000 < length; ++m, ++number) {
            CScriptReader::stPacket packet = AudioPacket(m);
            packet.duration = 1024 + number;
            const int64_t us = int64_t(m) * 1024 * 1000000 / 48000;
            all.push_back({packet, {TYX_MEDIA_AUDIO, us, arrival(us), int32_t(r)}});
        }
        runStart += int64_t(length / rate) + gapUs;
    }
    std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.second.arrivalUs < b.second.arrivalUs; });
    std::vector<stCameraPacket> sent(static_cast<size_t>(number));
    int64_t previous = 0;
    for (auto &[packet, what] : all) {
        packet.readUs = what.arrivalUs - previous;
        previous = what.arrivalUs;
        script.push_back(packet);
        const int64_t n = what.mediaType == TYX_MEDIA_VIDEO ? packet.duration - 3600 : packet.duration - 1024;
        sent[size_t(n)] = what;
    }
    return sent;
}

// Plays the script to the worker a few hundred packets at a time, each lot once the stream
// threads sent the one before and the consumers took it (their queues and the stream threads'
// hold 900), then ends the source and stops the worker: what picture and sound got. The sound's
// delay is soundDelayMs.
std::map<uint32_t, std::vector<stSeenPackage>> FeedInLots(stScriptedNetRun &run, const std::vector<CScriptReader::stPacket> &script,
                                                          int32_t soundDelayMs = 150)
{
    // Reads wait for the script from the start: an empty script would end the source.
    run.worker->script->SetBlocking(true, false);
    stMediaSourceReadWorkerConfig config = MakeSourceConfig(kWorker, TYX_MS_RTMP, L"rtmp://cam/live/x", true);
    config.Streams[2].EstmtDly = soundDelayMs;
    if (StartReadWorker(*run.worker, config) != 0) {
        ADD_FAILURE() << "the worker did not start";
        return {};
    }
    std::map<uint32_t, std::vector<stSeenPackage>> seen;
    const auto take = [&] {
        for (const uint32_t output : {kVideoOut, kAudioOut}) {
            for (const stSeenPackage &p : DataOnly(run.consumers.Take(output)))
                seen[output].push_back(p);
        }
    };
    for (size_t i = 0; i < script.size(); ++i) {
        run.worker->script->Push(script[i]);
        if (i % 400 == 399 || i + 1 == script.size()) {
            WaitUntil([&] { return run.worker->script->Remaining() == 0 && run.worker->PendingStreamPackages() == 0; }, 30000);
            take();
        }
    }
    run.worker->script->SetBlocking(false, false);
    run.Finish();
    take();
    return seen;
}

// The camera packet a package came from, by the number in its duration (sent in µs).
const stCameraPacket &CameraPacketOf(const std::vector<stCameraPacket> &sent, const stSeenPackage &seen, int32_t mediaType)
{
    const double ticks = double(seen.duration) * (mediaType == TYX_MEDIA_VIDEO ? 0.09 : 0.048);
    return sent[size_t(std::llround(ticks) - (mediaType == TYX_MEDIA_VIDEO ? 3600 : 1024))];
}

// A camera 1 % slow against the host, for two minutes: its stamps stay as far behind their arrival
// as they started (a fixed mapping would leave them 1.2 s behind by the end), picture and sound alike.
TEST_F(NetworkReadWorkerTest, ACameraOnePercentSlowStaysOnTheProgramClock)
{
    stScriptedNetRun run(true);
    run.worker->SetReopenFlags(false, false);
    const int64_t start = run.clock.Now();
    std::vector<CScriptReader::stPacket> script;
    const auto sent = MakeCamera(script, {120.0}, 0.99, 0);
    auto got = FeedInLots(run, script);
    for (const int32_t type : {TYX_MEDIA_VIDEO, TYX_MEDIA_AUDIO}) {
        SCOPED_TRACE(type == TYX_MEDIA_VIDEO ? "picture" : "sound");
        const auto &seen = got[type == TYX_MEDIA_VIDEO ? kVideoOut : kAudioOut];
        ASSERT_GT(seen.size(), 1000u);
        std::map<int64_t, int64_t> leastBySecond; // least arrival less stamp, per second of arrival
        for (size_t i = 1; i < seen.size(); ++i) {
            const stCameraPacket &p = CameraPacketOf(sent, seen[i], type);
            const int64_t lag = start + p.arrivalUs - seen[i].pts;
            auto &least = leastBySecond.try_emplace(p.arrivalUs / 10000000, INT64_MAX).first->second;
            least = std::min(least, lag);
        }
        const int64_t first = leastBySecond.begin()->second;
        for (const auto &[tens, least] : leastBySecond) {
            if (tens >= 4 && tens < 11) {
                EXPECT_NEAR(double(first), double(least), 30000.0) << tens * 10 << " s in";
            }
        }
    }
}

// A camera read late at its start: the reader began three seconds behind it and caught up reading
// twice as fast as real time, so that its first seconds of packages came seconds late. What came
// late keeps its lateness; from the catch-up on, picture and sound are as far behind their arrival
// as the delay the source was anchored at (300 ms for both), on one offset, as with a camera read
// in time.
TEST_F(NetworkReadWorkerTest, ACameraReadLateAtItsStartGoesOnAtItsDelay)
{
    stScriptedNetRun run(true);
    run.worker->SetReopenFlags(false, false);
    const int64_t start = run.clock.Now();
    std::vector<CScriptReader::stPacket> script;
    const auto sent = MakeCamera(script, {40.0}, 1.0, 0, 0, 3000000);
    auto got = FeedInLots(run, script, 300);
    std::map<int32_t, std::vector<int64_t>> offsets; // stamp less camera time
    for (const int32_t type : {TYX_MEDIA_VIDEO, TYX_MEDIA_AUDIO}) {
        SCOPED_TRACE(type == TYX_MEDIA_VIDEO ? "picture" : "sound");
        const auto &seen = got[type == TYX_MEDIA_VIDEO ? kVideoOut : kAudioOut];
        ASSERT_GT(seen.size(), 800u);
        int64_t least = INT64_MAX;
        // The first picture is the key frame held back at the start and moved to just before the
        // next one: its stamp is not its own.
        for (size_t i = 1; i < seen.size(); ++i) {
            EXPECT_GT(seen[i].dts, seen[i - 1].dts) << i;
            const stCameraPacket &p = CameraPacketOf(sent, seen[i], type);
            offsets[type].push_back(seen[i].pts - p.mediaUs);
            const int64_t lag = start + p.arrivalUs - seen[i].pts;
            least = std::min(least, lag);
            if (p.arrivalUs >= 7000000) {
                EXPECT_NEAR(double(lag), 300000.0, 40000.0) << p.mediaUs;
            }
        }
        EXPECT_GE(least, 250000);
    }
    ASSERT_FALSE(offsets[TYX_MEDIA_VIDEO].empty());
    const int64_t origin = offsets[TYX_MEDIA_VIDEO].front();
    for (const auto &[type, list] : offsets) {
        for (const int64_t offset : list)
            EXPECT_LE(std::llabs(offset - origin), 1) << (type == TYX_MEDIA_VIDEO ? "picture" : "sound");
    }
}

// An encoder that restarts on the same session: 3 s of nothing, then stamps from 0 again, the
// first 0.4 s of them sent at once as the camera reconnected. The source is re-anchored once (one
// log line): picture and sound go on, stamps rising, with one offset between them, at once at the
// delay the source had.
TEST_F(NetworkReadWorkerTest, StampsThatStartAgainOnTheSameSessionReAnchorTheSource)
{
    CLogCapture log;
    stScriptedNetRun run(true);
    run.worker->SetReopenFlags(false, false);
    const int64_t start = run.clock.Now();
    std::vector<CScriptReader::stPacket> script;
    const auto sent = MakeCamera(script, {30.0, 20.0}, 1.0, 3000000, 400000);
    auto got = FeedInLots(run, script);
    std::map<int32_t, std::vector<int64_t>> offsetsAfter; // stamp less camera time, second run
    for (const int32_t type : {TYX_MEDIA_VIDEO, TYX_MEDIA_AUDIO}) {
        SCOPED_TRACE(type == TYX_MEDIA_VIDEO ? "picture" : "sound");
        const auto &seen = got[type == TYX_MEDIA_VIDEO ? kVideoOut : kAudioOut];
        ASSERT_GT(seen.size(), 500u);
        int64_t afterRestart = 0;
        for (size_t i = 1; i < seen.size(); ++i) {
            EXPECT_GT(seen[i].dts, seen[i - 1].dts) << i;
            const stCameraPacket &p = CameraPacketOf(sent, seen[i], type);
            if (p.run == 1) {
                ++afterRestart;
                offsetsAfter[type].push_back(seen[i].pts - p.mediaUs);
                // What the camera sent at once came late; what it sent at its pace, in time.
                const double lag = double(start + p.arrivalUs - seen[i].pts);
                if (p.mediaUs >= 400000) {
                    EXPECT_NEAR(lag, 300000.0, 60000.0) << p.mediaUs;
                } else {
                    EXPECT_GE(lag, 300000.0) << p.mediaUs;
                }
            }
        }
        EXPECT_GT(afterRestart, type == TYX_MEDIA_VIDEO ? 450 : 900);
    }
    ASSERT_FALSE(offsetsAfter[TYX_MEDIA_VIDEO].empty());
    ASSERT_FALSE(offsetsAfter[TYX_MEDIA_AUDIO].empty());
    const int64_t origin = offsetsAfter[TYX_MEDIA_VIDEO].front();
    for (const auto &[type, offsets] : offsetsAfter) {
        for (const int64_t offset : offsets)
            EXPECT_LE(std::llabs(offset - origin), 1) << (type == TYX_MEDIA_VIDEO ? "picture" : "sound");
    }
    EXPECT_EQ(1, log.Count(L"the source is re-anchored on the program clock.", 3));
}

TEST_F(NetworkReadWorkerTest, AfterAReopenTheFirstVideoPackageIsAKeyFrame)
{
    worker->SetSkipBacklogs(false);
    worker->SetDropCounts(0, 0);
    // Session 1, a read error, then session 2: its base time comes after 25 packets with a key
    // frame at packet 10; the first packet handed on after them is not a key frame.
    for (int n = 0; n < 40; ++n)
        worker->script->Push(VideoPacket(n, n % 25 == 0, 1000));
    worker->script->Push({0, 0, 0, 0, false, 0, -104});
    for (int n = 0; n < 40; ++n) {
        auto packet = VideoPacket(n, n == 10, 1000);
        packet.duration = 3601; // tells the sessions apart downstream
        worker->script->Push(packet);
    }
    ASSERT_EQ(0, StartReadWorker(*worker, RtspConfig()));
    const auto all = consumers.TakeUntil(kVideoOut, [](const auto &seen) { return CountStatus(seen, TYX_SRC_CLOSED) > 0; }, 10000);
    StopReadWorker(*worker);
    const size_t failed = FindFrom(all, 0, [](const auto &p) { return p.length == TYX_SRC_READ_FAILED; });
    ASSERT_LT(failed, all.size());
    // Nothing of the first session comes after its failure status.
    EXPECT_EQ(all.size(), FindFrom(all, failed, [](const auto &p) { return p.length > 0 && p.duration == 40000; }));
    const size_t resumed = FindFrom(all, failed, [](const auto &p) { return p.length > 0; });
    ASSERT_LT(resumed, all.size());
    EXPECT_TRUE(all[resumed].key());
    EXPECT_EQ(40011, all[resumed].duration);
}

TEST_F(NetworkReadWorkerTest, ASilentTrackIsGivenUpAndTheOthersPlay)
{
    // The source has audio that stops after 0.2 s; configured with it, or with video only.
    for (const bool configuredAudio : {true, false}) {
        stScriptedNetRun run(true);
        run.worker->SetReopenFlags(false, false);
        for (int n = 0; n < 10; ++n)
            run.worker->script->Push(AudioPacket(n));
        for (int n = 0; n < 200; ++n)
            run.worker->script->Push(VideoPacket(n, n % 25 == 0, 40000));
        CLogCapture log;
        ASSERT_EQ(0, StartReadWorker(*run.worker, MakeSourceConfig(kWorker, TYX_MS_RTSP, L"rtsp://cam/x", configuredAudio)));
        const auto video = run.consumers.TakeUntil(kVideoOut, [](const auto &seen) { return DataOnly(seen).size() >= 20; }, 10000);
        EXPECT_GE(DataOnly(video).size(), 20u) << "audio configured: " << configuredAudio;
        if (configuredAudio) {
            EXPECT_TRUE(log.Contains(L"MultiStrmMediaReadWorker[Source1:1030000]Stream[2] gave no packets for its base time: it starts with its next package.", 3));
        }
        StopReadWorker(*run.worker);
    }
}

TEST_F(NetworkReadWorkerTest, AStopEndsAHungOpenAndABaseTimeSearchThatWaitsForPackets)
{
    // A source that hangs in its open, and one whose silent track keeps the base-time search
    // reading while nothing more comes: the scripted reader blocks until it is aborted.
    for (const bool hungOpen : {true, false}) {
        stScriptedNetRun run(true);
        const auto &local = run.worker;
        if (hungOpen)
            local->script->SetOpenResult(-111);
        for (int n = 0; n < 10; ++n)
            local->script->Push(AudioPacket(n));
        for (int n = 0; n < 10; ++n)
            local->script->Push(VideoPacket(n, n == 0, 40000));
        const auto config = MakeSourceConfig(kWorker, TYX_MS_RTSP, L"rtsp://cam/x", true);
        ASSERT_EQ(0, local->CopyInConfiguration(&config));
        local->Initialize(0, 0);
        ASSERT_GT(local->StartWorkingThread(1, 0), 0);
        local->script->SetBlocking(true, hungOpen);
        local->script->SetOpenResult(0);
        ASSERT_EQ(0, local->ResumeWorkingThread());
        ASSERT_TRUE(WaitUntil([&] { return local->script->Blocked(); }, 10000)) << "hung open: " << hungOpen;
        const int32_t code = local->WaitThreadExit(1000);
        local->script->SetBlocking(false, false); // lets a thread go that the stop did not reach
        EXPECT_NE(static_cast<int32_t>(TYX_STILL_ACTIVE), code) << "hung open: " << hungOpen;
        StopReadWorker(*local);
        // A stop is no read failure of the source.
        EXPECT_EQ(0, CountStatus(run.consumers.Take(kVideoOut), TYX_SRC_READ_FAILED)) << "hung open: " << hungOpen;
    }
}

TEST_F(NetworkReadWorkerTest, ASourceDownAtStartUpKeepsItsStreamConfiguration)
{
    worker->script->AddStream(0, 0, k90k, AVRational{50, 1}, kH264);
    worker->script->SetOpenResult(-111);
    worker->SetSkipBacklogs(false);
    worker->SetReopenFlags(false, false);
    auto config = RtspConfig();
    config.Streams[1].OutputFramerate = 25.0f;
    config.Streams[1].EstmtDly = 120;
    ASSERT_EQ(0, worker->CopyInConfiguration(&config));
    worker->Initialize(0, 0);
    ASSERT_GT(worker->StartWorkingThread(1, 0), 0);
    // A second's worth finds the base time, 30 more are dropped at the start.
    for (int n = 0; n < 80; ++n)
        worker->script->Push(VideoPacket(n, n % 25 == 0, 40000));
    worker->script->SetOpenResult(0);
    ASSERT_EQ(0, worker->ResumeWorkingThread());
    const auto all = TakeAll();
    EXPECT_FALSE(DataOnly(all).empty());
    // The configured rate and delay hold although the first look at the source failed.
    EXPECT_FLOAT_EQ(25.0f, worker->GetOutputParametersMap()->at(kVideoOut).frameRate);
    const auto state = worker->FindStream(0);
    ASSERT_TRUE(state);
    EXPECT_EQ(25 * 3600 - 3600, state->basePts); // a second at the configured 25 fps
    EXPECT_EQ(120, worker->GetUpstreamDelay(kVideoOut));
}

TEST_F(NetworkReadWorkerTest, AServerThatIsDownGetsAStatusAtEveryTryAndOneLogLine)
{
    CLogCapture log;
    worker->script->SetOpenResult(-111);
    ASSERT_EQ(0, StartReadWorker(*worker, RtspConfig()));
    auto all = consumers.TakeUntil(kVideoOut, [](const auto &seen) { return CountStatus(seen, TYX_SRC_CONNECT_FAILED) >= 4; }, 10000);
    EXPECT_GE(CountStatus(all, TYX_SRC_CONNECT_FAILED), 4);
    EXPECT_EQ(1, log.Count(L"NRTMediaReadWorker[Source1:1030000]Media source opening failed with error=-111.", 3));
    EXPECT_EQ(0, log.Count(L"Retry it later...", 3));
    EXPECT_EQ(TYX_STATUS_OPEN_FAILED, worker->GetOutputStatistics(kVideoOut).at(kVideoOut).state);

    // The source comes back: it opens, is announced, and packages flow.
    for (int n = 0; n < 80; ++n)
        worker->script->Push(VideoPacket(n, n % 25 == 0, 1000));
    worker->script->SetOpenResult(0);
    all = consumers.TakeUntil(kVideoOut, [](const auto &seen) { return DataOnly(seen).size() >= 5; }, 10000);
    EXPECT_GE(DataOnly(all).size(), 5u);
    StopReadWorker(*worker);
    const std::vector<int32_t> types = TakeEventTypes();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(TYX_EVENT_SOURCE_OPEN_FAILED, types[0]);
    EXPECT_EQ(TYX_EVENT_SOURCE_OPENED, types[1]);
}

TEST_F(NetworkReadWorkerTest, ReadErrorsAndTheEndOfTheStreamCloseAndReopen)
{
    worker->SetSkipBacklogs(false);
    worker->SetDropCounts(0, 0);
    for (int n = 0; n < 30; ++n)
        worker->script->Push(VideoPacket(n, n == 0, 1000));
    worker->script->Push({0, 0, 0, 0, false, 0, -104});
    for (int n = 0; n < 30; ++n)
        worker->script->Push(VideoPacket(n, n == 0, 1000));
    // The script's end is the end of the stream; no more packets after it.
    ASSERT_EQ(0, StartReadWorker(*worker, RtspConfig()));
    const auto all = consumers.TakeUntil(kVideoOut, [](const auto &seen) { return CountStatus(seen, TYX_SRC_CLOSED) > 0; }, 10000);
    EXPECT_EQ(1, CountStatus(all, TYX_SRC_READ_FAILED));
    EXPECT_GE(worker->script->OpenCount(), 2); // configuration, and after the error
    StopReadWorker(*worker);
}

TEST_F(NetworkReadWorkerTest, WithoutReopenTheThreadEndsAtTheEndOfTheStream)
{
    CLogCapture log;
    worker->SetSkipBacklogs(false);
    worker->SetReopenFlags(false, true);
    for (int n = 0; n < 30; ++n)
        worker->script->Push(VideoPacket(n, n == 0, 1000));
    ASSERT_EQ(0, StartReadWorker(*worker, RtspConfig()));
    EXPECT_TRUE(WaitUntil([&] { return worker->GetWorkingStep() == 31; }, 10000));
    EXPECT_TRUE(log.Contains(L"NRTMediaReadWorker[Source1:1030000]Media Reading worker exiting in case of EOF!", 5));
    StopReadWorker(*worker);
}

TEST(NetworkReadWorkerSetupTest, CredentialsAreEscapedAndNeverShownInClear)
{
    CTYXGVMS::ResetForTests();
    ClearTYXEventQueue();
    CLogCapture log;
    CNRTMediaReadWorker worker(kWorker, nullptr);
    auto config = MakeSourceConfig(kWorker, TYX_MS_RTSP, L"rtsp://127.0.0.1:1/x", false);
    config.Authorization = 1;
    config.AuthUN = L"op";
    config.AuthPwd = L"s3cr/t@#";
    worker.SetReopenFlags(false, false);
    ASSERT_EQ(0, worker.CopyInConfiguration(&config));
    ASSERT_NE(nullptr, worker.Reader());
    EXPECT_EQ("rtsp://op:s3cr%2Ft%40%23@127.0.0.1:1/x", worker.Reader()->SourceName());
    EXPECT_EQ(L"rtsp://op:***@127.0.0.1:1/x", worker.SourcePathForLog());
    for (const auto &line : log.Lines()) {
        EXPECT_EQ(std::wstring::npos, line.text.find(L"s3cr")) << std::string(line.text.begin(), line.text.end());
    }
    ClearTYXEventQueue();
}

TEST(NetworkReadWorkerSetupTest, ReadersFollowTheSourceType)
{
    auto config = MakeSourceConfig(kWorker, TYX_MS_RTSP, L"", false);
    config.UseTCP = 1; // RTMP has no transport to choose
    for (const int32_t type : {TYX_MS_RTSP, TYX_MS_RTMP}) {
        config.MSTYPE = type;
        CNRTMediaReadWorker worker(kWorker, nullptr);
        const auto *reader = dynamic_cast<CRTSPMPReader *>(worker.CreateReader(config));
        ASSERT_NE(nullptr, reader) << type;
        EXPECT_EQ(type == TYX_MS_RTSP, reader->TransportTcp()) << type;
        EXPECT_EQ(type == TYX_MS_RTMP, reader->RtmpSource()) << type;
    }
    config.MSTYPE = TYX_MS_FILE;
    EXPECT_EQ(nullptr, CNRTMediaReadWorker(kWorker, nullptr).CreateReader(config));
}

TEST(StreamDelayTest, AverageOfTheSamples)
{
    EXPECT_EQ(50, AverageStreamDelay({}, 0));
    EXPECT_EQ(50, AverageStreamDelay({-5, 3}, 0));
    EXPECT_EQ(300, AverageStreamDelay({1, 0, 0}, 0));
    EXPECT_EQ(150, AverageStreamDelay({1, 0, 0}, 1));
    EXPECT_EQ(20, AverageStreamDelay({10, 30}, 1));
}
