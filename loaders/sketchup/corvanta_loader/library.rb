# Finds the tools that Corvanta saved for SketchUp and runs them. Kept free of
# the SketchUp API (the model is passed in) so that it runs outside SketchUp.
require 'json'
require 'uri'

module Corvanta
  module Loader
    module Library
      APP_IDENTIFIER = 'com.corvanta'.freeze
      HOST = 'sketchup'.freeze
      SOURCE_FILE = 'tool.rb'.freeze
      STORE_FILE = '.corvanta-store.json'.freeze
      # A tool's folder is named by its id, a UUID in canonical text form.
      TOOL_ID = /\A\h{8}-\h{4}-\h{4}-\h{4}-\h{12}\z/.freeze
      # Long backtraces make unwieldy links; the first part says what went wrong.
      MAX_ERROR_CHARS = 2000

      Tool = Struct.new(:id, :name, :description, :source_path)

      # Corvanta's data folder, where its workspace of tools lives.
      def self.data_dir(platform: RUBY_PLATFORM, env: ENV, home: Dir.home)
        base =
          if platform =~ /mswin|mingw|cygwin/
            env['APPDATA'].to_s.empty? ? File.join(home, 'AppData', 'Roaming') : env['APPDATA']
          elsif platform =~ /darwin/
            File.join(home, 'Library', 'Application Support')
          else
            xdg = env['XDG_DATA_HOME'].to_s
            # A relative XDG_DATA_HOME is invalid and ignored.
            xdg.start_with?('/') ? xdg : File.join(home, '.local', 'share')
          end
        File.join(base, APP_IDENTIFIER)
      end

      # Ids of the tools the user switched off in Corvanta.
      def self.disabled_tool_ids(data)
        states = JSON.parse(File.read(File.join(data, STORE_FILE), encoding: 'UTF-8'))['toolStates']
        return [] unless states.is_a?(Hash)

        states.select { |_id, state| state.is_a?(Hash) && state['isEnabled'] == false }.keys
      rescue StandardError
        []
      end

      def self.read_metadata(folder)
        meta = JSON.parse(File.read(File.join(folder, 'metadata.json'), encoding: 'UTF-8'))
        return nil unless meta.is_a?(Hash) && meta['name'].is_a?(String)
        # The host text is kept as the user's side wrote it ("SketchUp" and
        # "sketchup" both live in this workspace folder).
        host = meta['software_type']
        return nil unless host.is_a?(String) && host.downcase(:ascii) == HOST

        meta
      rescue StandardError
        nil
      end

      # The enabled tools saved for this host, sorted by name.
      def self.list_tools(data = data_dir)
        root = File.join(data, 'workspaces', HOST)
        names = begin
          Dir.children(root)
        rescue SystemCallError
          return []
        end
        disabled = disabled_tool_ids(data)
        tools = names.filter_map do |name|
          folder = File.join(root, name)
          source = File.join(folder, SOURCE_FILE)
          # Links are not followed out of the workspace.
          next unless name.match?(TOOL_ID) && !File.symlink?(folder) && File.directory?(folder)
          next if disabled.include?(name)
          next if File.symlink?(source) || !File.file?(source)

          meta = read_metadata(folder)
          next unless meta

          description = meta['description'].is_a?(String) ? meta['description'] : ''
          Tool.new(name, meta['name'], description, source)
        end
        tools.sort_by { |t| [t.name.downcase, t.id] }
      end

      # Names as a choice list shows them: unique, without the list separator.
      def self.menu_labels(tools)
        seen = Hash.new(0)
        tools.map do |tool|
          label = tool.name.tr('|', '/')
          seen[label] += 1
          seen[label] > 1 ? "#{label} (#{seen[label]})" : label
        end
      end

      # Runs a tool's source as one undoable operation of the model.
      def self.run_tool(tool, model = nil)
        source = File.read(tool.source_path, encoding: 'UTF-8')
        sandbox = Object.new
        model&.start_operation(tool.name, true)
        begin
          sandbox.instance_eval(source, tool.source_path, 1)
        rescue StandardError, ScriptError
          model&.abort_operation
          raise
        end
        model&.commit_operation
        sandbox
      end

      # One readable text: the exception and where in the tool it happened.
      def self.describe_error(error, source_path = nil)
        text = "#{error.class}: #{error.message}"
        if source_path && !error.is_a?(SyntaxError)
          frame = Array(error.backtrace).find { |l| l.start_with?("#{source_path}:") }
          line = frame && frame[source_path.length + 1..][/\A\d+/]
          text += " (#{SOURCE_FILE} line #{line})" if line
        end
        text
      end

      # The link that opens the tool in Corvanta with a request to fix it.
      def self.error_link(tool_id, message)
        'corvanta://error?' + URI.encode_www_form('tool' => tool_id, 'error' => message[0, MAX_ERROR_CHARS])
      end
    end
  end
end
