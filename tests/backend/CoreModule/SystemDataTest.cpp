/*
 * Tests for SystemData and its Setting subclass. They cover the initial state, when listeners are
 * notified (on change and on every eleventh unchanged update), how validity and NaN decide a
 * change, which formats take numbers or texts, and the wait-for-initial-value flow. They also
 * cover listener filtering, the delete callback, and consistency under concurrent use.
 * RecordingListener is shared by all the tests: it reads a snapshot from inside each notification
 * and stores it with the kind of callback, so tests can check both the order of notifications and
 * what a listener saw at that moment.
 */
#include "CoreModule/Setting.h"
#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataListener.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using CoreModule::Setting;
using CoreModule::SystemData;
using UtilitiesModule::Timestamp;

// Used in the table as "expect NaN", because NaN never compares equal and cannot go through
// EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Records each notification with what the listener could read at that moment.
class RecordingListener : public CoreModule::SystemDataListener
{
public:
    // One notification: "updated" or "wait", the notifying object, and the validity and value its
    // snapshot held when the callback ran.
    struct Call
    {
        std::string kind;
        SystemData* data;
        int validity;
        double value;
    };

    void SystemDataUpdated(SystemData* data) override { Record("updated", data); }
    void SystemDataWaitInitalValue(SystemData* data) override { Record("wait", data); }

    // Returns a copy taken under the lock, so tests can inspect it while other threads are still
    // recording.
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    // Iterates over a copy, so mMutex is not held while the kinds are collected.
    std::vector<std::string> Kinds()
    {
        std::vector<std::string> kinds;
        for (const Call& call : Calls())
        {
            kinds.push_back(call.kind);
        }
        return kinds;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.clear();
    }

private:
    // The snapshot is taken before mMutex is locked, so this listener's lock is never held while
    // calling back into SystemData.
    void Record(const char* kind, SystemData* data)
    {
        // Reading the data from inside its notification must not dead-lock.
        CoreModule::sSystemDataSnapShotType snapshot = data->GetSnapshot();
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(Call{kind, data, snapshot.mValidity, snapshot.mValue});
    }

    // Guards mCalls, because in the threads test notifications arrive from the writer and hub
    // threads at once.
    std::mutex mMutex;
    std::vector<Call> mCalls;
};

TEST(SystemData, NewMeasurementIsActiveInvalidNaNWithUnitOne)
{
    // Product 7, channel 2 and identifier 300 come back through GetParent, GetChannelId and
    // GetIdentifier, and through the matching snapshot fields.
    SystemData data(7, 2, 300, ConfigurationModule::VALUE_FORMAT_U16);

    EXPECT_EQ(data.GetState(), CoreModule::SYSTEMDATA_STATE_ACTIVATION);
    EXPECT_EQ(data.GetActiveValueValidity(), 0);
    EXPECT_TRUE(std::isnan(data.GetActiveValue()));
    EXPECT_EQ(data.GetActiveStringValue(), "");
    EXPECT_EQ(data.GetUnit(), 1);
    EXPECT_EQ(data.GetType(), CoreModule::ServiceType);
    EXPECT_EQ(data.GetParent(), 7);
    EXPECT_EQ(data.GetChannelId(), 2);
    EXPECT_EQ(data.GetIdentifier(), 300);
    EXPECT_FALSE(data.Initialize()) << "only states 0 and 1 initialise";
    EXPECT_FALSE(data.Activation());

    CoreModule::sSystemDataSnapShotType snapshot = data.GetSnapshot();
    EXPECT_EQ(snapshot.mProductId, 7);
    EXPECT_EQ(snapshot.mChannelId, 2);
    EXPECT_EQ(snapshot.mIdentifier, 300);
    EXPECT_EQ(snapshot.mValidity, 0);
    EXPECT_TRUE(std::isnan(snapshot.mValue));

    // A Setting starts in the same activation state but reports SettingType.
    Setting setting(7, 2, 301, ConfigurationModule::VALUE_FORMAT_S32);
    EXPECT_EQ(setting.GetType(), CoreModule::SettingType);
    EXPECT_EQ(setting.GetState(), CoreModule::SYSTEMDATA_STATE_ACTIVATION);
}

TEST(SystemData, NotifiesOnChangeAndOnEveryEleventhUnchangedUpdate)
{
    SystemData data(1, 0, 1, ConfigurationModule::VALUE_FORMAT_U16);
    RecordingListener listener;
    data.RegisterListener(&listener);

    // The first value differs from the initial invalid NaN, so it counts as a change and notifies
    // once.
    EXPECT_TRUE(data.SetActiveValue(1, 5.0));
    EXPECT_EQ(listener.Calls().size(), 1u);
    // Trace: round 0 leaves the count at 1 after ten repeats and 2 after the eleventh; round 1
    // leaves it at 2 and then 3.
    for (int round = 0; round < 2; ++round)
    {
        for (int i = 0; i < 10; ++i)
        {
            EXPECT_FALSE(data.SetActiveValue(1, 5.0));
        }
        EXPECT_EQ(listener.Calls().size(), 1u + round) << "ten unchanged updates stay silent";
        EXPECT_FALSE(data.SetActiveValue(1, 5.0));
        EXPECT_EQ(listener.Calls().size(), 2u + round) << "the eleventh unchanged update notifies";
    }

    // A change restarts the count.
    for (int i = 0; i < 5; ++i)
    {
        data.SetActiveValue(1, 5.0);
    }
    // The five repeats before this change stay silent, and the change notifies at once, making
    // four notifications; the ten repeats after it stay silent again, so the unchanged count
    // restarted at the change.
    EXPECT_TRUE(data.SetActiveValue(1, 6.0));
    EXPECT_EQ(listener.Calls().size(), 4u);
    for (int i = 0; i < 10; ++i)
    {
        data.SetActiveValue(1, 6.0);
    }
    EXPECT_EQ(listener.Calls().size(), 4u);
    data.SetActiveValue(1, 6.0);
    ASSERT_EQ(listener.Calls().size(), 5u);
    EXPECT_EQ(listener.Calls().back().kind, "updated");
    EXPECT_EQ(listener.Calls().back().value, 6.0);
    data.UnregisterListener(&listener);
}

TEST(SystemData, RefusedUpdatesCountAsUnchanged)
{
    TestSupport::LogCapture log;
    SystemData data(1, 0, 1, ConfigurationModule::VALUE_FORMAT_STRING);
    RecordingListener listener;
    data.RegisterListener(&listener);

    // STRING format refuses every double, and each refusal still counts toward the eleven
    // unchanged updates.
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_FALSE(data.SetActiveValue(1, 2.0));
    }
    EXPECT_TRUE(listener.Calls().empty());
    EXPECT_FALSE(data.SetActiveValue(1, 2.0));
    EXPECT_EQ(listener.Calls().size(), 1u);
    // One error line is logged per refused call, so eleven calls give eleven lines, and validity
    // stays at its initial 0.
    EXPECT_EQ(log.Count("[error] [core] PN10CoreModule10SystemDataE::UpdateActiveValue, Unable to update systemData "
                        "because double value is not compliant with type"),
              11);
    EXPECT_EQ(data.GetActiveValueValidity(), 0);
    data.UnregisterListener(&listener);
}

// A firstValidity of -1 skips the first update, so the case starts from a freshly built object.
struct NumericCase
{
    const char* name;
    int firstValidity;
    double firstValue;
    int validity;
    double value;
    bool changed;
    int storedValidity;
    double storedValue; // NaN: expect NaN
};

// Lets gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const NumericCase& c, std::ostream* os) { *os << c.name; }

class NumericUpdate : public ::testing::TestWithParam<NumericCase>
{
};

TEST_P(NumericUpdate, ComparesUnderValidityWithNaNEqualToNaN)
{
    const NumericCase& c = GetParam();
    SystemData data(1, 0, 1, ConfigurationModule::VALUE_FORMAT_IEE754_32);
    // The first update happens at time 1000, so the check at 257 proves the second update
    // restamped to 2000.
    if (c.firstValidity >= 0)
    {
        data.UpdateActiveValue(c.firstValidity, c.firstValue, Timestamp(1000L));
    }

    EXPECT_EQ(data.UpdateActiveValue(c.validity, c.value, Timestamp(2000L)), c.changed);

    CoreModule::sSystemDataSnapShotType snapshot = data.GetSnapshot();
    EXPECT_EQ(snapshot.mValidity, c.storedValidity);
    if (std::isnan(c.storedValue))
    {
        EXPECT_TRUE(std::isnan(snapshot.mValue)) << snapshot.mValue;
    }
    else
    {
        EXPECT_EQ(snapshot.mValue, c.storedValue);
    }
    EXPECT_EQ(snapshot.mTimestamp.ExportInTime_t(), 2000) << "stamped whether changed or not";
    EXPECT_EQ(data.GiveMeYourTimestamp().ExportInTime_t(), 2000);
}

// In these cases any validity other than 1 stores NaN whatever number was passed, and a change is
// decided on validity first and then on value. For example, ValidToTimeout goes from 1 with 5.0 to
// 3 with 5.0, counts as a change and stores NaN, while a repeated timeout with 7.0 does not. Fresh
// data already holds validity 0 with NaN, so a 0 update is no change, and a valid NaN equals a
// valid NaN.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumericUpdate,
    ::testing::Values(NumericCase{"SameValidValue", 1, 5.0, 1, 5.0, false, 1, 5.0},
                      NumericCase{"OtherValidValue", 1, 5.0, 1, 6.0, true, 1, 6.0},
                      NumericCase{"ValidToTimeout", 1, 5.0, 3, 5.0, true, 3, kNaN},
                      NumericCase{"TimeoutStaysTimeoutWhateverTheNumber", 3, 5.0, 3, 7.0, false, 3, kNaN},
                      NumericCase{"NewDataWithValidityZero", -1, 0.0, 0, 7.0, false, 0, kNaN},
                      NumericCase{"NewDataToNotAvailable", -1, 0.0, 2, 7.0, true, 2, kNaN},
                      NumericCase{"ValidNaNAgain", 1, kNaN, 1, kNaN, false, 1, kNaN},
                      NumericCase{"ValidNumberToValidNaN", 1, 5.0, 1, kNaN, true, 1, kNaN},
                      NumericCase{"ValidNaNToValidNumber", 1, kNaN, 1, 5.0, true, 1, 5.0},
                      NumericCase{"ErrorToValid", 4, 0.0, 1, 0.0, true, 1, 0.0},
                      NumericCase{"UnknownCodeKept", 1, 5.0, 7, 5.0, true, 7, kNaN}),
    [](const ::testing::TestParamInfo<NumericCase>& info) { return std::string(info.param.name); });

// Run once for STRING and once for VERSION, which both accept texts.
class TextFormat : public ::testing::TestWithParam<ConfigurationModule::eValueFormatType>
{
};

TEST_P(TextFormat, TakesTextsOnlyAndClearsTheTextWhenInvalid)
{
    TestSupport::LogCapture log;
    SystemData data(1, 0, 1, GetParam());
    RecordingListener listener;
    data.RegisterListener(&listener);

    // The repeat at time 11 carries an identical text and returns false, so a new timestamp alone
    // is no change.
    EXPECT_TRUE(data.SetActiveValue(1, std::string("V1.2.3"), Timestamp(10L)));
    EXPECT_FALSE(data.SetActiveValue(1, std::string("V1.2.3"), Timestamp(11L)));
    EXPECT_EQ(data.GetActiveStringValue(), "V1.2.3");
    // Text data keeps its numeric value at NaN.
    EXPECT_TRUE(std::isnan(data.GetActiveValue()));
    EXPECT_TRUE(data.SetActiveValue(1, std::string("V1.2.4")));
    EXPECT_EQ(data.GetActiveStringValue(), "V1.2.4");

    // An invalid validity stores an empty text in place of the one passed, and the validity change
    // counts as a change.
    EXPECT_TRUE(data.SetActiveValue(3, std::string("garbage")));
    EXPECT_EQ(data.GetActiveStringValue(), "");
    EXPECT_EQ(data.GetActiveValueValidity(), 3);
    EXPECT_FALSE(data.SetActiveValue(3, std::string("other garbage"))) << "same validity, same empty text";

    // The double is refused and logged, and the data keeps validity 3 without notifying.
    EXPECT_FALSE(data.SetActiveValue(1, 4.0));
    EXPECT_TRUE(log.Contains("Unable to update systemData because double value is not compliant with type"));
    EXPECT_EQ(data.GetActiveValueValidity(), 3);
    // Three notifications: the first text, the change to V1.2.4, and the move to validity 3.
    EXPECT_EQ(listener.Kinds(), (std::vector<std::string>{"updated", "updated", "updated"}));
    data.UnregisterListener(&listener);
}

INSTANTIATE_TEST_SUITE_P(StringAndVersion, TextFormat,
                         ::testing::Values(ConfigurationModule::VALUE_FORMAT_STRING,
                                           ConfigurationModule::VALUE_FORMAT_VERSION));

// A numeric format refuses texts, and VALUE_FORMAT_UNKNOWN refuses both kinds of value; in every
// case validity stays at 0.
TEST(SystemData, NumericDataRefusesTextsAndUnknownFormatRefusesBoth)
{
    TestSupport::LogCapture log;
    SystemData numeric(1, 0, 1, ConfigurationModule::VALUE_FORMAT_S64);
    EXPECT_FALSE(numeric.SetActiveValue(1, std::string("12")));
    EXPECT_EQ(numeric.GetActiveValueValidity(), 0);
    EXPECT_EQ(log.Count("[error] [core] PN10CoreModule10SystemDataE::UpdateActiveValue, Unable to update systemData "
                        "because string value is not compliant with type"),
              1);

    SystemData unknown(1, 0, 2, ConfigurationModule::VALUE_FORMAT_UNKNOWN);
    EXPECT_FALSE(unknown.SetActiveValue(1, 1.0));
    EXPECT_FALSE(unknown.SetActiveValue(1, std::string("1")));
    EXPECT_EQ(unknown.GetActiveValueValidity(), 0);
    // Three refusals in total: one from the S64 data and two from the unknown one.
    EXPECT_EQ(log.Count("not compliant with type"), 3);
}

TEST(SystemData, WaitForInitialValueRedirectsNotificationsUntilInitialised)
{
    SystemData data(3, 1, 9, ConfigurationModule::VALUE_FORMAT_U32);
    RecordingListener listener;
    data.RegisterListener(&listener);
    data.SetActiveValue(1, 12.0);
    // The notification from the setup update is cleared so only the wait flow is recorded.
    listener.Clear();

    // Without a pending wait this call changes nothing and sends nothing.
    data.InitializeActiveValue();
    EXPECT_EQ(data.GetState(), CoreModule::SYSTEMDATA_STATE_ACTIVATION) << "no wait, nothing to end";
    EXPECT_TRUE(listener.Calls().empty());

    data.WaitInitialValue();
    EXPECT_EQ(data.GetState(), CoreModule::SYSTEMDATA_STATE_WAIT_INITIAL_VALUE);
    data.SetActiveValue(1, 13.0);
    // WaitInitialValue sends one "wait" itself, and the update made during the wait is reported as
    // "wait" rather than "updated".
    EXPECT_EQ(listener.Kinds(), (std::vector<std::string>{"wait", "wait"}));

    // Ending the wait resets the data to validity 0 with NaN and reports it as "updated", which is
    // what calls[2] checks.
    data.InitializeActiveValue();
    EXPECT_EQ(data.GetState(), CoreModule::SYSTEMDATA_STATE_ACTIVATION);
    std::vector<RecordingListener::Call> calls = listener.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].kind, "updated");
    EXPECT_EQ(calls[2].validity, 0);
    EXPECT_TRUE(std::isnan(calls[2].value));

    data.SetActiveValue(1, 14.0);
    EXPECT_EQ(listener.Kinds().back(), "updated");
    data.UnregisterListener(&listener);
}

TEST(SystemData, InitialisingWithATimestampStoresInvalidSilently)
{
    SystemData data(3, 1, 9, ConfigurationModule::VALUE_FORMAT_U32);
    RecordingListener listener;
    data.RegisterListener(&listener);
    data.SetActiveValue(1, 12.0);
    data.WaitInitialValue();
    listener.Clear();

    // The timestamp form stores validity 0 with NaN and time 1234, but sends nothing and leaves
    // the wait pending.
    data.InitializeActiveValue(Timestamp(1234L));
    EXPECT_TRUE(listener.Calls().empty());
    EXPECT_EQ(data.GetState(), CoreModule::SYSTEMDATA_STATE_WAIT_INITIAL_VALUE);
    CoreModule::sSystemDataSnapShotType snapshot = data.GetSnapshot();
    EXPECT_EQ(snapshot.mValidity, 0);
    EXPECT_TRUE(std::isnan(snapshot.mValue));
    EXPECT_EQ(snapshot.mTimestamp.ExportInTime_t(), 1234);
    data.UnregisterListener(&listener);
}

TEST(SystemData, OnlyPlainSystemDataListenersAreNotified)
{
    // A listener that is not a SystemDataListener can be registered without affecting the
    // notification of the others.
    struct OtherListener : UtilitiesModule::IListener
    {
    } other;
    SystemData data(1, 0, 1, ConfigurationModule::VALUE_FORMAT_U16);
    RecordingListener plain, keyed;
    // A listener registered under a key, here "threshold", is not sent plain update notifications.
    data.RegisterListener(&keyed, "threshold");
    data.RegisterListener(&other);
    data.RegisterListener(&plain);

    data.SetActiveValue(1, 1.0);

    EXPECT_EQ(plain.Kinds(), (std::vector<std::string>{"updated"}));
    EXPECT_TRUE(keyed.Calls().empty());
    data.UnregisterListener(&plain);
    data.UnregisterListener(&keyed);
    data.UnregisterListener(&other);
}

TEST(Setting, TakesValidValuesOnlyAndNotifiesOnChangeOnly)
{
    Setting setting(4, 0, 20, ConfigurationModule::VALUE_FORMAT_U16);
    RecordingListener listener;
    setting.RegisterListener(&listener);

    // A Setting accepts only validity 1; every other validity at 403 to 405 is refused.
    EXPECT_TRUE(setting.SetActiveValue(1, 5.0, Timestamp(100L)));
    EXPECT_FALSE(setting.SetActiveValue(2, 5.0, Timestamp(200L)));
    EXPECT_FALSE(setting.SetActiveValue(3, 9.0));
    EXPECT_FALSE(setting.SetActiveValue(0, 9.0));
    CoreModule::sSystemDataSnapShotType snapshot = setting.GetSnapshot();
    EXPECT_EQ(snapshot.mValidity, 1);
    EXPECT_EQ(snapshot.mValue, 5.0);
    // A refused update also leaves the value at 5.0.
    EXPECT_EQ(snapshot.mTimestamp.ExportInTime_t(), 100) << "a refused update keeps the last good time";

    // Unlike plain SystemData, 25 unchanged updates produce no extra notification.
    for (int i = 0; i < 25; ++i)
    {
        EXPECT_FALSE(setting.SetActiveValue(1, 5.0));
    }
    EXPECT_EQ(listener.Calls().size(), 1u) << "no unchanged-count notification for settings";
    EXPECT_TRUE(setting.SetActiveValue(1, 6.0));
    EXPECT_EQ(listener.Calls().size(), 2u);

    Setting text(4, 0, 21, ConfigurationModule::VALUE_FORMAT_VERSION);
    EXPECT_TRUE(text.SetActiveValue(1, std::string("2.0")));
    // A text setting refuses validity 4 as well and keeps the text "2.0" with validity 1.
    EXPECT_FALSE(text.SetActiveValue(4, std::string("")));
    EXPECT_EQ(text.GetActiveStringValue(), "2.0");
    EXPECT_EQ(text.GetActiveValueValidity(), 1);
    setting.UnregisterListener(&listener);
}

TEST(Setting, InitialValuesAreStoredWithoutNotification)
{
    Setting setting(4, 0, 20, ConfigurationModule::VALUE_FORMAT_U16);
    RecordingListener listener;
    setting.RegisterListener(&listener);

    // The value-and-timestamp form stores a valid value and its time without notifying.
    setting.InitializeActiveValue(42.0, Timestamp(500L));
    CoreModule::sSystemDataSnapShotType snapshot = setting.GetSnapshot();
    EXPECT_EQ(snapshot.mValidity, 1);
    EXPECT_EQ(snapshot.mValue, 42.0);
    EXPECT_EQ(snapshot.mTimestamp.ExportInTime_t(), 500);

    // Without a pending wait the value-only form is ignored.
    setting.InitializeActiveValue(43.0);
    EXPECT_EQ(setting.GetActiveValue(), 42.0) << "the plain form only ends a wait";

    setting.WaitInitialValue();
    EXPECT_EQ(listener.Kinds(), (std::vector<std::string>{"wait"}));
    // During a wait the value-only form stores 43.0 and returns the state to activation, without
    // notifying.
    setting.InitializeActiveValue(43.0);
    EXPECT_EQ(setting.GetState(), CoreModule::SYSTEMDATA_STATE_ACTIVATION);
    EXPECT_EQ(setting.GetActiveValue(), 43.0);

    setting.WaitInitialValue();
    // For a Setting the plain form ends the wait but keeps the value.
    setting.InitializeActiveValue();
    EXPECT_EQ(setting.GetState(), CoreModule::SYSTEMDATA_STATE_ACTIVATION);
    EXPECT_EQ(setting.GetActiveValue(), 43.0) << "the invalid reset is refused for a setting";
    // Only the two WaitInitialValue calls notified; none of the initialisations did.
    EXPECT_EQ(listener.Kinds(), (std::vector<std::string>{"wait", "wait"}));

    Setting text(4, 0, 21, ConfigurationModule::VALUE_FORMAT_STRING);
    // Text settings follow the same rules with string values.
    text.InitializeActiveValue(std::string("eco"), Timestamp(600L));
    EXPECT_EQ(text.GetActiveStringValue(), "eco");
    text.WaitInitialValue();
    text.InitializeActiveValue(std::string("boost"));
    EXPECT_EQ(text.GetActiveStringValue(), "boost");
    EXPECT_EQ(text.GetState(), CoreModule::SYSTEMDATA_STATE_ACTIVATION);
    setting.UnregisterListener(&listener);
}

TEST(SystemData, DeleteCallbackRunsOnceWhileRegistered)
{
    struct Case
    {
        int registrations;
        int unregistrations;
        int expectedCalls;
    };
    // Each case gives registrations, unregistrations and expected calls. Two registrations still
    // give one call, one unregistration after two leaves the callback active, and extra
    // unregistrations, as in 1 then 3, leave nothing to run.
    for (const Case& c : {Case{2, 0, 1}, Case{2, 1, 1}, Case{2, 2, 0}, Case{1, 3, 0}, Case{0, 0, 0}})
    {
        int calls = 0;
        SystemData* seen = nullptr;
        SystemData* data = new SystemData(1, 0, 1, ConfigurationModule::VALUE_FORMAT_U16);
        for (int i = 0; i < c.registrations; ++i)
        {
            // Several registrations can coexist; the callback receives the object being deleted.
            data->RegisterEvent([&calls, &seen](SystemData* gone) {
                ++calls;
                seen = gone;
            });
        }
        for (int i = 0; i < c.unregistrations; ++i)
        {
            data->UnregisterEvent();
        }
        // The address is kept before the delete and is only compared, never dereferenced.
        SystemData* expected = data;
        delete data;
        EXPECT_EQ(calls, c.expectedCalls)
            << c.registrations << " registrations, " << c.unregistrations << " unregistrations";
        if (c.expectedCalls > 0)
        {
            EXPECT_EQ(seen, expected);
        }
    }
}

// The fieldbus server thread writes while the hub and timer threads read and the hub
// thread starts and ends waits. Readers must never see a torn value (a valid NaN or
// an invalid number, a valid empty text). Run under ThreadSanitizer.
TEST(SystemDataThreads, ConcurrentUpdatesAndReadsStayConsistent)
{
    SystemData number(1, 0, 1, ConfigurationModule::VALUE_FORMAT_IEE754_64);
    SystemData text(1, 0, 2, ConfigurationModule::VALUE_FORMAT_STRING);
    RecordingListener listener;
    number.RegisterListener(&listener);
    text.RegisterListener(&listener);
    std::atomic<bool> stop(false);
    std::atomic<int> torn(0);

    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
        {
            // Every third iteration writes validity 3, so the number keeps flipping between NaN
            // and a value from 0 to 6.
            const int validity = (i % 3 == 0) ? 3 : 1;
            number.SetActiveValue(validity, static_cast<double>(i % 7));
            // Texts are 1 to 5 characters long and never empty, so a valid empty text can only
            // come from a torn read.
            text.SetActiveValue(validity, std::string(1 + i % 5, 'x'));
        }
        // Set only once all writes are done, so the reader and hub threads run for the whole write
        // phase.
        stop = true;
    });
    std::thread reader([&] {
        while (!stop)
        {
            CoreModule::sSystemDataSnapShotType s = number.GetSnapshot();
            // A torn snapshot is valid with NaN or invalid with a number; i % 7 never produces
            // NaN.
            if ((s.mValidity == 1) == std::isnan(s.mValue))
            {
                ++torn;
            }
            std::string value;
            // This overload returns the text in the same read as the validity, so both come from
            // one consistent state.
            CoreModule::sSystemDataSnapShotType t = text.GetSnapshot(value);
            if ((t.mValidity == 1) == value.empty())
            {
                ++torn;
            }
            // The results are ignored; these calls only give ThreadSanitizer more concurrent reads
            // to check.
            number.GetActiveValue();
            number.GetActiveValueValidity();
            text.GetActiveStringValue();
            number.GiveMeYourTimestamp();
        }
    });
    std::thread hub([&] {
        while (!stop)
        {
            // Starting and ending waits resets the number to validity 0 with NaN, which still
            // passes the consistency check.
            number.WaitInitialValue();
            number.InitializeActiveValue();
            text.GetState();
        }
    });
    writer.join();
    reader.join();
    hub.join();

    EXPECT_EQ(torn, 0);
    // Notifications from the writer and hub threads reached the shared listener.
    EXPECT_FALSE(listener.Calls().empty());
    number.UnregisterListener(&listener);
    text.UnregisterListener(&listener);
}

} // namespace
