#pragma once
// Records one FIFF raw file from the sample blocks of the data path.
//
// Set-up (the constructor) decides everything before the first sample: paths, the channel list
// sorted by name, coil geometry, the device-to-head transform and digitizer points, the channel
// table and the JSON description. ProcessData and ProcessSamples (the data path's block, laid out
// sample by sample as the file is, already in the file's format), on the connection thread, only
// gather values into short buffers in the file's format (big-endian 32-bit floats, sample-major);
// a writer thread of its own appends full buffers to the file as they are and watches the free
// disk space.
// The owner serialises every call under its own recorder lock.
//
// Memory is bounded whatever the recording's length and the disk's speed: buffers of at most
// MAX_BUFFER_BYTES and one second; the one being filled and one spare in steady state, more only
// while the writer is behind, up to the backlog the recording parameters allow (seconds of data
// and bytes, whichever is less), and freed again as the writer catches up; once a backlog has
// drained, the memory of its buffers is given back to the system (when they, with those of earlier
// backlogs not yet given back, come to 64 MiB). When the writer falls so far behind that no buffer
// is free, the recording ends with status WriteFailed; what was queued is still written.
//
// Ending a recording never waits for the disk: the writer thread writes what is queued, finishes
// the file and only then settles the end status (IsFinished), and then runs the owner's finished
// hook (SetFinishedHook), so that the owner learns of the end whether or not more samples come.
// The owner releases the recorder once it has finished. Destroying one that has not waits until
// the writer has written every queued buffer and finished the file, however long the disk takes:
// writing at most the backlog (see RecordingParams::maxBacklogSeconds), and a stalled disk makes
// it wait out the stall. No buffer is dropped while the disk is slow; a write under way could not
// be cut short anyway, and a program cannot end while one of its threads is inside a write the
// disk holds. A wait longer than DRAIN_NOTICE is logged. An owner that must not wait releases the recorder only once
// IsFinished.
//
// A recording that ends before its first sample reached the file is no recording (no reader opens
// its file): it removes its data file and the files its start created, puts back what its start
// changed in a dataset (unless edited since), and adds no meg sidecar or scans row. So does one
// whose first buffer could not be written (a full disk): it ends with status WriteFailed and
// leaves nothing; a write that fails later leaves the file cut back to its last complete buffer.
//
// Lock order: the owner's recorder lock, recordingMutex, queueMutex. The writer thread takes only
// queueMutex, and never while it writes.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <QFile>
#include <QList>
#include <QString>

#include "sorvane/base/recording_helmet_info.h"
#include "sorvane/base/sample_block.h"
#include "sorvane/base/sorvane_model.h"
#include "sorvane/fiff/fiff_ch_info.h"
#include "sorvane/fiff/fiff_info.h"
#include "sorvane/fiff/fiff_stream.h"
#include "sorvane/link/active_channel_info.h"
#include "sorvane/link/report_limiter.h"
#include "sorvane/localization/hpi_processor.h"
#include "sorvane/localization/localization_result.h"
#include "sorvane/recording/bids_writer.h"
#include "sorvane/recording/channels_file.h"
#include "sorvane/recording/recording_params.h"

namespace Sorvane {

class FifRecorder {
public:
    // Free disk space below which the writer stops the recording: 250 MiB.
    static constexpr uint64_t MIN_FREE_BYTES = 262144000;
    // Seconds of samples written between two free-space checks.
    static constexpr int32_t SPACE_CHECK_INTERVAL = 10;
    // Seconds of samples queued above which pushes warn that the disk cannot keep up (or half of
    // the backlog the recording may hold, when that is less): a few records a second, each after
    // the first naming how many were left out (ReportLimiter).
    static constexpr int32_t BACKLOG_WARNING_SECONDS = 60;
    // Largest sample buffer: 2 MiB; a buffer holds at most one second.
    static constexpr size_t MAX_BUFFER_BYTES = size_t{2} << 20;
    // How long destroying an unfinished recorder waits for the writer before it logs that it waits
    // for the disk; it goes on waiting until every queued buffer is written.
    static constexpr std::chrono::milliseconds DRAIN_NOTICE{10000};

    // What set-up knows of one channel name.
    struct ChanDetails {
        ChannelFilesEntry entry;  // the channel's row of the channel table
        uint32_t streamId = 0;
        std::array<float, 3> digPosition{};  // metres, device frame
        bool makeDigPoint = false;           // extra digitizer point when digitizeSensors is set
    };

    // One buffer of channelCount x samplesPerBuffer values in the file's format: each value the
    // word FiffTag::fileWord makes of it, the values of one sample adjacent (sample-major), so
    // that a full buffer goes to the file as it is. Never zeroed: every value is written before
    // the buffer is.
    using SampleBuffer = std::unique_ptr<uint32_t[]>;
    // A buffer on its way to the writer.
    struct WriteBlock {
        SampleBuffer samples;
        int32_t sampleCount = 0;  // samples it holds: samplesPerBuffer for a full buffer
        // Samples missing from the time axis before this buffer, written as a data skip.
        int32_t skippedBefore = 0;
    };

    // Sets the recording up; never throws. When the output cannot be prepared (outputDir cannot
    // be created, no BIDS root, subject or task, a BIDS label that is not letters and digits, or a
    // run that is not a number) the error is logged, nothing is created, and IsReady() is false:
    // the owner must not start it. A BIDS recording without a run claims the next free run
    // here by creating its empty FIFF file, which is removed again if the recording never starts.
    //   channels   the system core's whole table of announced channels; valid ones are recorded
    //   positions  located sensors by sensor number (identNum)
    //   sensors    sensor records by protocol sensor id
    //   model      the chassis model, read here only (may be null)
    //   hpi        the last HPI fit, read here only
    FifRecorder(const std::unordered_map<uint32_t, ActiveChannelInfo>& channels, const RecordingParams& params,
                const std::map<int32_t, SensorPositionInfo>& positions, const std::map<uint32_t, SensorInfo>& sensors,
                const std::shared_ptr<SorvaneModel>& model, const HpiProcessor& hpi, const RecordingHelmetInfo& helmet);
    // Ends a running recording with status Aborted and joins the writer.
    ~FifRecorder();

    FifRecorder(const FifRecorder&) = delete;
    FifRecorder& operator=(const FifRecorder&) = delete;

    // Set-up succeeded.
    bool IsReady() const { return ready; }

    // Creates the FIFF file, writes the channel table (and in a BIDS recording the start files)
    // and starts the writer thread. A recording never replaces a file: the FIFF file is created
    // exclusively, so an existing one of the same name (in a BIDS dataset: of the same run index)
    // refuses the start. False (logged) when
    // set-up failed or the file cannot be created; the recording is then not active, no file of it
    // is left behind, and a file that cannot be created leaves the end status WriteFailed.
    bool StartRecording();

    // Takes one block of raw values. True while the recording goes on; false when it is not
    // active or ends with this block (duration reached, a writer failure seen here, or the
    // writer so far behind that no buffer is free). Never waits for the disk.
    bool ProcessData(const SampleBlock& block);
    // The same for a block of raw values already in the file's format (FiffTag::fileWord), laid
    // out sample by sample as the data path fills it: `sampleCount` samples of `streamIds.size()`
    // words each, the word of stream streamIds[i] in sample s at words[s * streamIds.size() + i].
    bool ProcessSamples(const uint32_t* words, size_t sampleCount, const std::vector<uint32_t>& streamIds);

    // Marks `count` samples per channel as missing at this point of the time axis (an outage of
    // the chassis longer than the data path fills with NaN): the file gets a data skip, which
    // readers take as that many samples they read as zeros (MNE-Python annotates them
    // BAD_ACQ_SKIP). The buffer being filled is queued as it is; the next buffer holds one sample,
    // the unit the skip counts in. Ignored before the first recorded sample and after the end.
    // Returns the samples the file takes as skipped: 0 when ignored, fewer than `count` where the
    // skip before the next buffer reaches 2^31 - 1 samples, the most one skip can hold.
    uint64_t SkipSamples(uint64_t count);

    // Ends the recording with status Stopped (WriteFailed when samples taken do not reach the
    // file); the FIFF path as UTF-8, empty when no recording was active. Does not wait for the
    // writer, which finishes the file on its own thread.
    std::string StopRecording();

    // The recording has ended and the writer has finished its file (also true for a recorder that
    // never started). Any thread.
    bool IsFinished() const { return finished; }
    // The recording has ended (StopRecording, its duration or a failure), whether or not the
    // writer has finished (also true for a recorder that never started).
    bool HasEnded();
    // Before StartRecording: `hook` runs on the writer thread right after IsFinished became true,
    // once per recording. It must return promptly, must not call this recorder and must not wait
    // for the owner's recorder lock (whose holder may be releasing the recorder, which joins the
    // writer thread).
    void SetFinishedHook(std::function<void()> hook) { finishedHook = std::move(hook); }
    // Waits until IsFinished, `timeout` at most; its result.
    bool WaitUntilFinished(std::chrono::milliseconds timeout);

    // How the recording ended (Aborted until it ends) and the FIFF file path. The path is final
    // once the recording has ended, the status once IsFinished.
    RecordingCompleteStatus GetEndStatus() const { return endStatus; }
    std::string GetFiffFilePath() const { return fiffFilePath.toStdString(); }

    // Writer statistics, final once finished: buffers allocated because the pool was empty, the
    // longest queue seen, the most bytes of sample buffers allocated at once (never more than the
    // backlog allows, or two buffers) and those allocated now.
    int32_t GetExtraBuffers() const { return extraBuffers; }
    uint64_t GetPeakQueueDepth() const { return peakQueueDepth; }
    size_t GetBufferBytes() const { return bufferBytes * peakBuffersAllocated; }
    size_t GetBufferBytesNow();
    // Buffers the backlog may take at most, the one being filled included.
    size_t GetMaxBuffers() const { return maxBuffers; }
    // Samples per buffer: one second, or a whole fraction of it when a second exceeds
    // MAX_BUFFER_BYTES.
    int32_t GetSamplesPerBuffer() const { return samplesPerBuffer; }
    // Samples per channel taken since StartRecording.
    uint64_t GetSamplesRecorded() const { return samplesRecorded; }
    // The writer has failed (low free space, a failed query or a failed write): the next
    // ProcessData ends the recording with status WriteFailed. Any thread.
    bool WriterFailed() const { return writeFailed; }
    // The measurement information written at the start of the file.
    const FIFFLIB::FiffInfo& GetMeasInfo() const { return measInfo; }

    // Tests only, before StartRecording: `beforeWrite` runs on the writer thread before each
    // buffer is written (a slow disk), and destroying an unfinished recorder logs its wait after
    // `drainNotice`.
    void SetWriterHooksForTesting(std::function<void()> beforeWrite, std::chrono::milliseconds drainNotice)
    {
        beforeWriteForTesting = std::move(beforeWrite);
        this->drainNotice = drainNotice;
    }

    // The description generated from the helmet and the application's extra JSON (compact).
    static std::string GetRecordingDescription(const RecordingHelmetInfo& helmet, const std::string& extraKey,
                                               const std::string& extraJson);
    // The first non-zero sample rate of the table (Hz), 0 when there is none (logged); every
    // later entry with another rate is logged.
    static double GetSamplingFreq(const std::unordered_map<uint32_t, ActiveChannelInfo>& channels);
    // Expected file size in bytes of a recording of `seconds` over every entry of the table,
    // valid or not: 4 x entries x samples + 16 x seconds + 131072; 0 for no entry or 0 s.
    static uint64_t GetRecordingSize(const std::unordered_map<uint32_t, ActiveChannelInfo>& channels, uint32_t seconds);
    // The upper-left 3 x 3 block of T times p plus T's translation column.
    static Eigen::Vector3f ApplyTrans(const Eigen::Matrix4f& T, const Eigen::Vector3f& p);
    // Samples per buffer for `channels` channels at `samplesPerSecond`: one second when it fits
    // in MAX_BUFFER_BYTES, else the longest whole fraction of a second that fits (when one is at
    // least half as long as what fits), else what fits; at least one sample.
    static int32_t BufferSamples(int32_t samplesPerSecond, int32_t channels);

private:
    bool ResolvePaths();
    void BuildChannels(const std::unordered_map<uint32_t, ActiveChannelInfo>& channels,
                       const std::map<int32_t, SensorPositionInfo>& positions,
                       const std::map<uint32_t, SensorInfo>& sensors, const SorvaneModel* model, QStringList& bads);
    ChannelFilesEntry MakeTableRow(const StreamID& streamId, const QString& name,
                                   const std::map<int32_t, SensorPositionInfo>& positions, const SensorInfo* sensor,
                                   const SorvaneModel* model) const;
    void WriteChannelsFile() const;
    bool ResolveBidsPaths();
    void FillMegSidecar(const SorvaneModel* model, const RecordingHelmetInfo& helmet, bool useHpi);
    void WriteBidsStartSidecars();
    void WriteBidsMegSidecar();
    bool CreateDataFile();
    void DiscardUnstartedDataFile();
    void WriteStartFiles();
    void RemoveEmptyRecording();

    void SizeBuffers();
    QString EndRecording(RecordingCompleteStatus status);
    void QueueCurrentBuffer();
    bool TakeSpareBuffer();
    bool TakingBlock(bool empty);
    template <typename StreamOf, typename ValuesOf>
    void MapBlockRows(size_t rows, size_t sampleCount, StreamOf streamOf, ValuesOf valuesOf);
    bool TakeSamples(size_t sampleCount);
    void GatherSamples(size_t first, size_t count);
    void ReportMissingStreams();
    void StartWriterThread();
    void JoinWriterThread();
    void WriterWorker();
    void FinishFile();
    bool WriteBlockToStream(const uint32_t* samples, int32_t sampleCount);
    bool EnoughFreeSpace();

    // Set-up (fixed for the life of the recorder).
    bool ready = false;
    QFile outputFile;
    FIFFLIB::FiffStream::SPtr fiffStream;
    FIFFLIB::FiffInfo measInfo;
    int32_t samplesPerSecond = 0;  // the integer sampling frequency (Hz)
    int32_t samplesPerBuffer = 0;  // one second or a whole fraction of it (BufferSamples)
    size_t bufferBytes = 0;        // of one buffer: 4 x channelCount x samplesPerBuffer
    size_t maxBuffers = 0;         // buffers allocated at most
    size_t backlogWarningDepth = 0;
    QString fiffFilePath;
    QString recordingDirectory;  // ends in "/"; the free-space check looks here
    int64_t maxSamples = 0;      // per channel; 0: no limit
    int32_t channelCount = 0;
    std::unordered_map<uint32_t, int32_t> rowOfStream;  // row in the sorted channel order

    // Data path state, under recordingMutex.
    std::mutex recordingMutex;
    bool recording = false;
    bool firstCompleteSample = false;
    SampleBuffer currentBuffer;    // null when the pool was empty at the last push
    std::vector<uint8_t> rowSeen;  // rows present in the current block
    int32_t bufferSampleIndex = 0;
    int32_t bufferLength = 0;  // samples at which the current buffer is queued
    int32_t pendingSkip = 0;   // samples skipped before the current buffer
    uint64_t samplesRecorded = 0;
    std::set<uint32_t> missingStreams;  // reported missing once; only grows
    std::set<uint32_t> waitingStreams;  // reported as never having carried data
    // Set when the recording ends; the writer turns it into WriteFailed when samples did not reach
    // the file.
    std::atomic<RecordingCompleteStatus> endStatus{RecordingCompleteStatus::Aborted};
    // The last block's streams and their recording rows (-1: not recorded), reused while the
    // streams stay the same; and this block's rows paired with their values.
    std::vector<uint32_t> blockStreams;
    std::vector<int32_t> mappedRows;
    // Block indices of the recorded rows in the order of their recording rows, repeats of a
    // stream in block order (the first is taken).
    std::vector<uint32_t> blockOrder;
    struct RowSource {
        const double* samples;  // a block of rows: the row's values
        size_t column;          // a block of file words: the place of the row's value in a sample
        size_t row;             // the buffer row they go to
    };
    std::vector<RowSource> rowSources;  // in recording-row order, so a sample is written in order
    // A block of file words (ProcessSamples): its first sample and its words per sample; null
    // for a block of rows.
    const uint32_t* sampleWords = nullptr;
    size_t wordsPerSample = 0;
    // A block of file words that fills every recorded row: by buffer row, the place of its value
    // in a sample of the block (empty otherwise).
    std::vector<uint32_t> columnOfRow;
    std::vector<size_t> absentRows;  // recorded rows this block lacks: written as NaN
    int32_t blockHits = 0;           // distinct recorded rows this block fills
    bool raggedBlockLogged = false;

    // Writer.
    std::shared_ptr<std::thread> writerThread;
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::condition_variable finishedCondition;  // the writer has finished the file
    std::deque<WriteBlock> writeQueue;          // under queueMutex
    std::vector<SampleBuffer> bufferPool;       // spares, under queueMutex
    size_t buffersAllocated = 0;                // under queueMutex
    size_t peakBuffersAllocated = 0;            // under queueMutex
    std::atomic<bool> finished{true};           // set under queueMutex
    std::atomic<bool> stopWriter{false};
    std::atomic<bool> writeFailed{false};  // low free space, a failed query or a failed write
    // A write failed: later buffers are not written.
    std::atomic<bool> dataLost{false};
    int32_t extraBuffers = 0;            // under queueMutex
    uint64_t peakQueueDepth = 0;         // under queueMutex
    int64_t samplesSinceSpaceCheck = 0;  // writer thread only
    // Samples per channel of the file's time axis: those written and the skips marked before
    // them. Writer thread only.
    uint64_t fileSamples = 0;
    ReportLimiter backlogReports;  // under queueMutex
    std::function<void()> beforeWriteForTesting;
    std::function<void()> finishedHook;
    std::chrono::milliseconds drainNotice = DRAIN_NOTICE;

    // Parameters and outputs.
    RecordingParams recordingParams;
    QString stem;
    QString channelsFilePath;
    bool bidsEnabled = false;
    QString bidsBasePath;  // empty in a plain recording
    // The FIFF file was created by this recorder (by the run search or by StartRecording) and holds
    // no recording yet: it is removed when the recording does not start.
    bool ownsDataFile = false;
    // A file the start of the recording wrote beside the FIFF file or into the dataset, with what
    // it held before (none: it did not exist) and what the recording wrote: a recording that ends
    // without a sample puts back what it changed.
    struct StartFile {
        std::string path;
        std::optional<std::string> before;
        std::string written;
    };
    std::vector<StartFile> startFiles;
    std::vector<std::string> createdDirectories;  // the BIDS directories set-up created, parents first
    std::chrono::system_clock::time_point startTime;
    BidsMegSidecar megSidecar;                      // filled at set-up, completed when the recording ends
    std::map<QString, ChanDetails> channelDetails;  // by channel name, case-sensitive
    // Channel counts by BIDS category.
    int32_t megChannelCount = 0;
    int32_t triggerChannelCount = 0;
    int32_t miscChannelCount = 0;
    QList<FIFFLIB::FiffChInfo> channelList;  // sorted by name
};

}  // namespace Sorvane
