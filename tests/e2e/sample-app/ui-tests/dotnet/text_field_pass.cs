// Handed out by the build server as a C# test script. The agent does not compile it: it runs the
// assembly named by its TEST_DLL_PATH (tests/e2e/dotnet/FieldSamples) with the fixed filter
// FieldSamples.TextFieldTest. The application's FIELD_SAMPLES_CASES ("pass fail") makes the
// first run of that assembly pass.
namespace FieldSamples;
