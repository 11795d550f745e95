// Handed out by the build server as a C# test script, after text_field_pass.cs. The agent runs
// the same assembly again (TEST_DLL_PATH, filter FieldSamples.TextFieldTest); the second entry of
// the application's FIELD_SAMPLES_CASES ("pass fail") makes this run fail 1 of its 2 tests.
namespace FieldSamples;
