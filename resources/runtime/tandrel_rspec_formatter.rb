# frozen_string_literal: true

# JUnit XML output for RSpec, loaded by the Tandrel agent with
#   rspec -r tandrel_rspec_formatter.rb -f Tandrel::RSpecFormatter --out RESULT.xml SPEC
# The agent judges a test by the testsuite attributes tests, failures and errors; everything
# else is for the people reading the report on the server.

require 'rspec/core'
require 'rspec/core/formatters'
require 'socket'
require 'time'

module Tandrel
  class RSpecFormatter
    RSpec::Core::Formatters.register self, :start, :message, :example_passed, :example_failed,
                                     :example_pending, :dump_summary, :close

    # XML 1.0 cannot carry these even as character references.
    INVALID_XML_CHARS = /[\x00-\x08\x0B\x0C\x0E-\x1F\uFFFE\uFFFF]/.freeze
    ATTRIBUTE_ESCAPES = {
      '&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&quot;', "'" => '&apos;',
      "\n" => '&#10;', "\r" => '&#13;', "\t" => '&#9;'
    }.freeze

    def initialize(output)
      @output = output
      @started_at = Time.now
      @cases = []
      @messages = []
      @summary = nil
    end

    def start(_notification)
      @started_at = Time.now
    end

    # Errors outside examples (a spec file that fails to load, a failing after(:context) hook)
    # arrive only as messages. They go into the report, and onto standard output when the report
    # goes to a file: that output is what the agent sends to the server when no test ran.
    def message(notification)
      text = notification.message.to_s
      @messages << text
      $stdout.puts(text) unless report_on_stdout?
    end

    def example_passed(notification)
      @cases << [notification.example, :passed, nil]
    end

    def example_failed(notification)
      @cases << [notification.example, :failed, notification]
    end

    def example_pending(notification)
      @cases << [notification.example, :pending, nil]
    end

    def dump_summary(summary)
      @summary = summary
    end

    # close arrives even when RSpec quits before running anything, so the file is always written.
    def close(_notification)
      write_document
      @output.flush if @output.respond_to?(:flush)
    end

    private

    # RSpec hands over $stdout wrapped, so compare the descriptors, not the objects.
    def report_on_stdout?
      @output.respond_to?(:fileno) && @output.fileno == $stdout.fileno
    rescue StandardError
      false
    end

    def write_document
      failures = @cases.count { |c| c[1] == :failed }
      skipped = @cases.count { |c| c[1] == :pending }
      errors = @summary.respond_to?(:errors_outside_of_examples_count) ? @summary.errors_outside_of_examples_count : 0
      duration = @summary ? @summary.duration : (Time.now - @started_at)

      out = +%(<?xml version="1.0" encoding="UTF-8"?>\n)
      out << '<testsuite' << attrs(name: 'rspec', tests: @cases.size, skipped: skipped, failures: failures,
                                   errors: errors, time: seconds(duration),
                                   timestamp: @started_at.iso8601, hostname: Socket.gethostname) << ">\n"
      @cases.each { |example, status, notification| out << testcase(example, status, notification) }
      out << "<system-out>#{cdata(@messages.join("\n"))}</system-out>\n" unless @messages.empty?
      out << "</testsuite>\n"
      @output.write(out)
    end

    def testcase(example, status, notification)
      head = '<testcase' + attrs(classname: classname(example), name: example.full_description,
                                 file: example.metadata[:file_path],
                                 time: seconds(example.execution_result.run_time || 0))
      case status
      when :passed
        "#{head}/>\n"
      when :pending
        "#{head}>\n<skipped#{attrs(message: example.execution_result.pending_message)}/>\n</testcase>\n"
      else
        "#{head}>\n#{failure(example, notification)}</testcase>\n"
      end
    end

    def failure(example, notification)
      exception = example.execution_result.exception
      message = exception ? exception.message.to_s : ''
      backtrace = if notification.respond_to?(:formatted_backtrace)
                    notification.formatted_backtrace
                  else
                    Array(exception&.backtrace)
                  end
      body = [message, *backtrace].join("\n")
      "<failure#{attrs(message: message, type: exception ? exception.class.name : 'Failure')}>" \
        "#{cdata(body)}</failure>\n"
    end

    # spec/models/user_spec.rb -> spec.models.user_spec
    def classname(example)
      example.metadata[:file_path].to_s.sub(%r{\A\./}, '').sub(/\.rb\z/, '').tr('/', '.')
    end

    def seconds(value)
      format('%.6f', value.to_f)
    end

    def attrs(pairs)
      pairs.map { |key, value| %( #{key}="#{clean(value).gsub(/[&<>"'\n\r\t]/, ATTRIBUTE_ESCAPES)}") }.join
    end

    # "]]>" cannot appear inside a section; it is split across two.
    def cdata(text)
      "<![CDATA[#{clean(text).gsub(']]>', ']]]]><![CDATA[>')}]]>"
    end

    def clean(value)
      text = value.to_s
      text = text.dup.force_encoding(Encoding::UTF_8) if text.encoding == Encoding::BINARY
      text = text.encode(Encoding::UTF_8, invalid: :replace, undef: :replace) unless text.encoding == Encoding::UTF_8
      text.scrub("\uFFFD").gsub(INVALID_XML_CHARS, "\uFFFD")
    end
  end
end
