using System.Text;
using System.Text.Json;
using Xunit;

namespace FieldSamples;

// A form's text field as the shop's UI tests see it: input is trimmed and inner runs of blanks
// collapse to one.
public static class TextField
{
    public static string Normalise(string input)
    {
        var builder = new StringBuilder();
        bool blank = false;
        foreach (char c in input.Trim())
        {
            if (char.IsWhiteSpace(c))
            {
                blank = true;
                continue;
            }
            if (blank && builder.Length > 0) builder.Append(' ');
            blank = false;
            builder.Append(c);
        }
        return builder.ToString();
    }
}

// One assembly serves a passing and a failing run. The application's variable
// FIELD_SAMPLES_CASES lists the case of each successive run ("pass fail": the first run
// passes, the second fails); FIELD_SAMPLES_RUN_LOG names a file that counts the runs, one line
// per run. Without the list every run passes.
public static class SampleCase
{
    private static readonly Lazy<string> Chosen = new(Choose, LazyThreadSafetyMode.ExecutionAndPublication);

    public static string Current => Chosen.Value;

    private static string Choose()
    {
        var cases = (Environment.GetEnvironmentVariable("FIELD_SAMPLES_CASES") ?? "pass")
            .Split(new[] { ' ', ',' }, StringSplitOptions.RemoveEmptyEntries);
        if (cases.Length == 0) cases = new[] { "pass" };
        var log = Environment.GetEnvironmentVariable("FIELD_SAMPLES_RUN_LOG");
        int run = 0;
        if (!string.IsNullOrEmpty(log))
        {
            if (File.Exists(log)) run = File.ReadAllLines(log).Count(l => l.Length > 0);
        }
        var chosen = cases[Math.Min(run, cases.Length - 1)];
        if (!string.IsNullOrEmpty(log)) File.AppendAllText(log, chosen + "\n");
        WriteProbe(chosen);
        return chosen;
    }

    // Records what the test process saw, for the end-to-end suite to compare with the agent's
    // settings; only when E2E_PROBE_DIR is set.
    private static void WriteProbe(string chosen)
    {
        var folder = Environment.GetEnvironmentVariable("E2E_PROBE_DIR");
        if (string.IsNullOrEmpty(folder)) return;
        string[] names =
        {
            "AGENT_NAME", "RUN_IN_TANDREL_AGENT", "TD_TEST_REPORT_DIR", "TANDREL_SERVER", "BROWSER",
            "BROWSER_HEADLESS", "HOME", "PATH", "TEMP", "TMP", "NODE_PATH", "E2E_PROBE_DIR", "SHOP_GREETING",
            "OTHER_ONLY", "E2E_INHERITED",
        };
        var env = names.ToDictionary(n => n, n => Environment.GetEnvironmentVariable(n));
        var record = new Dictionary<string, object?>
        {
            ["framework"] = "dotnet",
            ["case"] = chosen,
            ["cwd"] = Directory.GetCurrentDirectory(),
            ["env"] = env,
        };
        File.WriteAllText(Path.Combine(folder, "dotnet-" + chosen + ".json"), JsonSerializer.Serialize(record));
    }
}

public class TextFieldTest
{
    [Fact]
    public void TrimsSurroundingBlanks()
    {
        Assert.Equal("Ada Lovelace", TextField.Normalise("  Ada Lovelace \t"));
    }

    [Fact]
    public void CollapsesInnerBlanks()
    {
        // The failing case expects the blanks kept, which the field never does.
        var expected = SampleCase.Current == "fail" ? "Ada  Lovelace" : "Ada Lovelace";
        Assert.Equal(expected, TextField.Normalise("Ada   Lovelace"));
    }
}
