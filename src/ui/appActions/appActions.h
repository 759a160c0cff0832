#pragma once

// The application action records: one plain record per user intention that
// changes application data (the chain, the library, the capture queue, the
// account, the window). A component never calls a service; its Action names
// the record to build when the event fires, and the record travels to the
// action dispatcher inside a ComparableAny, which recognises the kind by the
// exact stored type alone (no kind number, no common base).
//
// Every record is an aggregate with public fields only, owns all its data and
// compares field by field, so that makeAppAction<Record> (the one maker of
// every kind) can read its fields from an event's arguments by position and
// exact type. A kind without fields is an empty record: its type is the
// message. Fields keep the order below; the makers and every Action bound to
// a maker rely on it.

#include "core/persistent.h"
#include "core/uuid.h"
#include "dsp/params.h"
#include "services/backend/libraryRecords.h"
#include "services/backend/syncRecords.h"
#include "services/captureManager/captureParameters.h"
#include "services/library/folderData.h"
#include "services/library/libraryPath.h"
#include "services/library/libraryTree.h"
#include "services/signalFlow/signalFlowState.h"
#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace appActions
{

using Metadata = LibraryItemRevision::Metadata;

// How a capture is started: the kind of device, and the full-scale voltages,
// which go unchanged into the new capture's parameters (absent stays absent).
struct CaptureConfig
{
    CaptureParameters::Type type = CaptureParameters::Type::Other;
    std::optional<float> inputScaleVolts;
    std::optional<float> outputScaleVolts;

    friend bool operator==(const CaptureConfig&, const CaptureConfig&) = default;
};

//==============================================================================
// The chain: parameters, blocks, the tuner, a new preset and the undo history.

// Start and end of a parameter gesture on a control (one undo step for the gesture).
struct BeginParamChanges
{
    friend bool operator==(const BeginParamChanges&, const BeginParamChanges&) = default;
};
struct EndParamChanges
{
    friend bool operator==(const EndParamChanges&, const EndParamChanges&) = default;
};

// `blockId` is the block instance's id, as the signal flow's parameter call takes it.
struct ChangeSignalFlowBlockParam
{
    qdx::core::UUID blockId;
    std::string paramId;
    ParamValue value;

    friend bool operator==(const ChangeSignalFlowBlockParam&, const ChangeSignalFlowBlockParam&) = default;
};

// The blocks below are addressed by slot.
struct ChangeSignalFlowBlockEnabled
{
    qdx::core::UUID blockId;
    bool enabled = false; // false: bypassed

    friend bool operator==(const ChangeSignalFlowBlockEnabled&,
                           const ChangeSignalFlowBlockEnabled&) = default;
};

struct MoveSignalFlowBlockBefore
{
    qdx::core::UUID blockId;
    signalFlow::Cursor cursor; // the routing position the slot goes before

    friend bool operator==(const MoveSignalFlowBlockBefore&, const MoveSignalFlowBlockBefore&) = default;
};

struct SwapSignalFlowBlocks
{
    qdx::core::UUID blockA;
    qdx::core::UUID blockB;

    friend bool operator==(const SwapSignalFlowBlocks&, const SwapSignalFlowBlocks&) = default;
};

struct DeleteSignalFlowBlock
{
    qdx::core::UUID blockId;

    friend bool operator==(const DeleteSignalFlowBlock&, const DeleteSignalFlowBlock&) = default;
};

// A library item revision inserted into the chain as a block.
struct AddSignalFlowBlock
{
    qdx::core::UUID revision;
    signalFlow::Cursor cursor;

    friend bool operator==(const AddSignalFlowBlock&, const AddSignalFlowBlock&) = default;
};

struct SetTunerEnabled
{
    bool enabled = false;

    friend bool operator==(const SetTunerEnabled&, const SetTunerEnabled&) = default;
};

struct NewPreset
{
    friend bool operator==(const NewPreset&, const NewPreset&) = default;
};
struct Undo
{
    friend bool operator==(const Undo&, const Undo&) = default;
};
struct Redo
{
    friend bool operator==(const Redo&, const Redo&) = default;
};

//==============================================================================
// Loading library items.

// A preset replaces the chain; a block item goes into `slot`. `path` is
// where the item sits in the user's library, absent for a cloud search result.
struct LoadLibraryItem
{
    qdx::core::UUID slot;
    qdx::core::UUID revision;
    std::optional<LibraryPath> path;

    friend bool operator==(const LoadLibraryItem&, const LoadLibraryItem&) = default;
};

struct FetchLibraryItemChildren
{
    LibraryPath path; // the folder

    friend bool operator==(const FetchLibraryItemChildren&, const FetchLibraryItemChildren&) = default;
};

struct AddSearchResultToLibrary
{
    qdx::core::UUID revision;

    friend bool operator==(const AddSearchResultToLibrary&, const AddSearchResultToLibrary&) = default;
};

//==============================================================================
// The window, the overlay and the system.

// The overlay's description, and the action kept with it.
struct ShowOverlay
{
    CDesc content;
    Action<> action;

    friend bool operator==(const ShowOverlay&, const ShowOverlay&) = default;
};
struct HideOverlay
{
    friend bool operator==(const HideOverlay&, const HideOverlay&) = default;
};

// Quit without asking (the standalone program only); RequestQuit asks first.
struct Quit
{
    friend bool operator==(const Quit&, const Quit&) = default;
};
struct RequestQuit
{
    friend bool operator==(const RequestQuit&, const RequestQuit&) = default;
};
struct MinimizeWindow
{
    friend bool operator==(const MinimizeWindow&, const MinimizeWindow&) = default;
};
struct MaximizeWindow
{
    friend bool operator==(const MaximizeWindow&, const MaximizeWindow&) = default;
};

struct OpenExternalBrowserLink
{
    std::string url;

    friend bool operator==(const OpenExternalBrowserLink&, const OpenExternalBrowserLink&) = default;
};

struct CopyToClipboard
{
    std::string text;

    friend bool operator==(const CopyToClipboard&, const CopyToClipboard&) = default;
};

struct ShowAudioSettings
{
    friend bool operator==(const ShowAudioSettings&, const ShowAudioSettings&) = default;
};

struct SetInputMuted
{
    bool muted = false;

    friend bool operator==(const SetInputMuted&, const SetInputMuted&) = default;
};

//==============================================================================
// Saving presets.

struct SavePresetOverExistingLibraryItem
{
    LibraryPath path; // the preset's entry
    std::string name;
    std::optional<Metadata> metadata;

    friend bool operator==(const SavePresetOverExistingLibraryItem&,
                           const SavePresetOverExistingLibraryItem&) = default;
};

struct SavePresetAsNewLibraryItem
{
    std::string name;
    std::optional<Metadata> metadata;

    friend bool operator==(const SavePresetAsNewLibraryItem&, const SavePresetAsNewLibraryItem&) = default;
};

struct EnsureUploaded
{
    qdx::core::UUID revision;

    friend bool operator==(const EnsureUploaded&, const EnsureUploaded&) = default;
};

//==============================================================================
// The account.

// `debugServer` is empty for the normal backend; `onComplete` runs with the
// path of the preset loaded after the log-in.
struct LogIn
{
    std::string userName;
    std::string password;
    std::string debugServer;
    Action<LibraryPath> onComplete;

    friend bool operator==(const LogIn&, const LogIn&) = default;
};

struct LogOut
{
    friend bool operator==(const LogOut&, const LogOut&) = default;
};

//==============================================================================
// Files and links.

// `text` holds one or more library links; they go at `location` relative to `path`.
struct ImportLibraryLink
{
    LibraryPath path;
    LibraryInsertLocation location = LibraryInsertLocation::End;
    std::string text;

    friend bool operator==(const ImportLibraryLink&, const ImportLibraryLink&) = default;
};

// The MIME type of each file, found by its extension, handed to `onResult`.
struct DetectFileTypes
{
    struct Result
    {
        std::string path;     // as the record gave it
        std::string mimeType; // from the file-type table

        friend bool operator==(const Result&, const Result&) = default;
    };

    std::vector<std::string> files;
    Action<qdx::core::PersistentVector<Result>> onResult;

    friend bool operator==(const DetectFileTypes&, const DetectFileTypes&) = default;
};

// `onChosen` runs with the chosen file's path.
struct ShowFileChooser
{
    std::string filePatterns;
    Action<std::string> onChosen;

    friend bool operator==(const ShowFileChooser&, const ShowFileChooser&) = default;
};

struct ReplaceLibraryItemData
{
    LibraryPath path;
    std::string file; // the file with the new data

    friend bool operator==(const ReplaceLibraryItemData&, const ReplaceLibraryItemData&) = default;
};

struct ImportFilesIntoLibrary
{
    // One file and the item type chosen for it (for an impulse response, the
    // user's choice between cabinet and reverb).
    struct Entry
    {
        std::string path;
        LibraryItem::Type type{};

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    LibraryPath path;
    LibraryInsertLocation location = LibraryInsertLocation::End;
    std::vector<Entry> entries;

    friend bool operator==(const ImportFilesIntoLibrary&, const ImportFilesIntoLibrary&) = default;
};

//==============================================================================
// Capture.

struct SetCaptureMode
{
    bool enabled = false;

    friend bool operator==(const SetCaptureMode&, const SetCaptureMode&) = default;
};

struct SetCaptureRouting
{
    signalFlow::CaptureRouting routing;

    friend bool operator==(const SetCaptureRouting&, const SetCaptureRouting&) = default;
};

struct SetCaptureParameter
{
    std::string id;
    ParamValue value;

    friend bool operator==(const SetCaptureParameter&, const SetCaptureParameter&) = default;
};

struct SetCaptureMonitorMode
{
    signalFlow::CaptureMode::Monitor mode = signalFlow::CaptureMode::Monitor::Instrument;

    friend bool operator==(const SetCaptureMonitorMode&, const SetCaptureMonitorMode&) = default;
};

// The level measured at the capture output, from which the output reference follows.
struct CalibrateCaptureOutput
{
    double measuredLevel = 0.0;

    friend bool operator==(const CalibrateCaptureOutput&, const CalibrateCaptureOutput&) = default;
};

struct CalibrateInstrumentInput
{
    friend bool operator==(const CalibrateInstrumentInput&, const CalibrateInstrumentInput&) = default;
};
struct CalibrateCaptureInput
{
    friend bool operator==(const CalibrateCaptureInput&, const CalibrateCaptureInput&) = default;
};

struct StartCapturePreCheck
{
    CaptureConfig config;

    friend bool operator==(const StartCapturePreCheck&, const StartCapturePreCheck&) = default;
};

struct StartCapture
{
    CaptureConfig config;
    CaptureMetadata metadata;

    friend bool operator==(const StartCapture&, const StartCapture&) = default;
};

struct CancelCaptureOperation
{
    friend bool operator==(const CancelCaptureOperation&, const CancelCaptureOperation&) = default;
};

// The capture kinds below name a capture job.
struct AuditionCapture
{
    qdx::core::UUID job;

    friend bool operator==(const AuditionCapture&, const AuditionCapture&) = default;
};

struct CancelCaptureProcessing
{
    qdx::core::UUID job;

    friend bool operator==(const CancelCaptureProcessing&, const CancelCaptureProcessing&) = default;
};

struct RestartCaptureProcessing
{
    qdx::core::UUID job;

    friend bool operator==(const RestartCaptureProcessing&, const RestartCaptureProcessing&) = default;
};

struct RejectCapture
{
    qdx::core::UUID job;
    std::string reason;

    friend bool operator==(const RejectCapture&, const RejectCapture&) = default;
};

struct ApproveCapture
{
    qdx::core::UUID job;
    std::string name;
    std::optional<Metadata> metadata;

    friend bool operator==(const ApproveCapture&, const ApproveCapture&) = default;
};

//==============================================================================
// Recording the output.

struct StartRecordOutput
{
    std::string name;            // the recording's base name
    std::int32_t maxSeconds = 0; // the longest recording

    friend bool operator==(const StartRecordOutput&, const StartRecordOutput&) = default;
};

struct StopRecordOutput
{
    friend bool operator==(const StopRecordOutput&, const StopRecordOutput&) = default;
};

//==============================================================================
// Organising the library.

struct PublishLibraryItem
{
    LibraryPath path;
    std::string name;
    std::optional<Metadata> metadata;

    friend bool operator==(const PublishLibraryItem&, const PublishLibraryItem&) = default;
};

struct UnpublishLibraryItem
{
    LibraryPath path;

    friend bool operator==(const UnpublishLibraryItem&, const UnpublishLibraryItem&) = default;
};

struct RemoveLibraryItem
{
    LibraryPath path;

    friend bool operator==(const RemoveLibraryItem&, const RemoveLibraryItem&) = default;
};

struct EditLibraryItemInfo
{
    LibraryPath path;
    std::string name;
    std::optional<Metadata> metadata;

    friend bool operator==(const EditLibraryItemInfo&, const EditLibraryItemInfo&) = default;
};

struct NewLibraryFolder
{
    LibraryPath path;
    LibraryInsertLocation location = LibraryInsertLocation::End;
    std::string name;

    friend bool operator==(const NewLibraryFolder&, const NewLibraryFolder&) = default;
};

struct MoveLibraryItem
{
    LibraryPath from;
    LibraryPath to;
    LibraryInsertLocation location = LibraryInsertLocation::End;

    friend bool operator==(const MoveLibraryItem&, const MoveLibraryItem&) = default;
};

struct SyncLibrary
{
    friend bool operator==(const SyncLibrary&, const SyncLibrary&) = default;
};
struct ResetLibrary
{
    friend bool operator==(const ResetLibrary&, const ResetLibrary&) = default;
};
struct ForcePushRemote
{
    friend bool operator==(const ForcePushRemote&, const ForcePushRemote&) = default;
};

struct SetFolderEntryProperties
{
    LibraryPath path;
    bool isProtected = false;
    std::optional<std::string> systemName;

    friend bool operator==(const SetFolderEntryProperties&, const SetFolderEntryProperties&) = default;
};

struct GetLibraryEntry
{
    LibraryPath path;
    Action<LibraryEntry> onResult;

    friend bool operator==(const GetLibraryEntry&, const GetLibraryEntry&) = default;
};

struct GetLibraryItem
{
    qdx::core::UUID revision;
    Action<LibraryItemRevision, LibraryItem> onResult;

    friend bool operator==(const GetLibraryItem&, const GetLibraryItem&) = default;
};

//==============================================================================
// Library navigation and search.

struct ChangeLibraryRootPath
{
    LibraryPath path;

    friend bool operator==(const ChangeLibraryRootPath&, const ChangeLibraryRootPath&) = default;
};

struct ShowLibraryForCategory
{
    std::string category; // a block category

    friend bool operator==(const ShowLibraryForCategory&, const ShowLibraryForCategory&) = default;
};

struct ShowLibraryPresets
{
    friend bool operator==(const ShowLibraryPresets&, const ShowLibraryPresets&) = default;
};

struct SearchPresetLibrary
{
    std::string query;
    std::vector<std::string> tags;
    std::optional<LibraryItem::Type> type;
    backendAPI::SearchSortOrder sortOrder = backendAPI::SearchSortOrder::MostRelevant;

    friend bool operator==(const SearchPresetLibrary&, const SearchPresetLibrary&) = default;
};

struct LoadMoreSearchResults
{
    friend bool operator==(const LoadMoreSearchResults&, const LoadMoreSearchResults&) = default;
};
struct ClearSearch
{
    friend bool operator==(const ClearSearch&, const ClearSearch&) = default;
};

//==============================================================================
// The family as a list of types, for code that must treat every kind (the
// dispatcher's check that it knows each kind once, the records' tests).

template <typename... Kinds> struct KindList
{
    static constexpr std::size_t size = sizeof...(Kinds);
};

using AllKinds = KindList<
    BeginParamChanges, EndParamChanges, ChangeSignalFlowBlockParam, ChangeSignalFlowBlockEnabled,
    MoveSignalFlowBlockBefore, SwapSignalFlowBlocks, DeleteSignalFlowBlock, AddSignalFlowBlock,
    SetTunerEnabled, NewPreset, Undo, Redo, LoadLibraryItem, FetchLibraryItemChildren,
    AddSearchResultToLibrary, ShowOverlay, HideOverlay, Quit, RequestQuit, MinimizeWindow, MaximizeWindow,
    OpenExternalBrowserLink, CopyToClipboard, ShowAudioSettings, SetInputMuted,
    SavePresetOverExistingLibraryItem, SavePresetAsNewLibraryItem, EnsureUploaded, LogIn, LogOut,
    ImportLibraryLink, DetectFileTypes, ShowFileChooser, ReplaceLibraryItemData, ImportFilesIntoLibrary,
    SetCaptureMode, SetCaptureRouting, SetCaptureParameter, SetCaptureMonitorMode, CalibrateCaptureOutput,
    CalibrateInstrumentInput, CalibrateCaptureInput, StartCapturePreCheck, StartCapture,
    CancelCaptureOperation, AuditionCapture, CancelCaptureProcessing, RestartCaptureProcessing, RejectCapture,
    ApproveCapture, StartRecordOutput, StopRecordOutput, PublishLibraryItem, UnpublishLibraryItem,
    RemoveLibraryItem, EditLibraryItemInfo, NewLibraryFolder, MoveLibraryItem, SyncLibrary, ResetLibrary,
    ForcePushRemote, SetFolderEntryProperties, GetLibraryEntry, GetLibraryItem, ChangeLibraryRootPath,
    ShowLibraryForCategory, ShowLibraryPresets, SearchPresetLibrary, LoadMoreSearchResults, ClearSearch>;

} // namespace appActions
