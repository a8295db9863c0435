# The SketchUp side of the Corvanta loader: the Extensions > Corvanta menu.
require 'sketchup.rb'
require_relative 'library'

module Corvanta
  module Loader
    def self.choose_and_run
      tools = Library.list_tools
      if tools.empty?
        UI.messagebox('No SketchUp tools saved in Corvanta yet.')
        return nil
      end
      labels = Library.menu_labels(tools)
      answer = UI.inputbox(['Tool'], [labels.first], [labels.join('|')], 'Run Corvanta Tool')
      return nil unless answer

      index = labels.index(answer[0])
      index && run(tools[index])
    end

    def self.run(tool)
      Library.run_tool(tool, Sketchup.active_model)
      true
    rescue StandardError, ScriptError => e
      message = Library.describe_error(e, tool.source_path)
      puts "Corvanta: #{tool.name} failed: #{message}"
      choice = UI.messagebox("#{tool.name} failed:\n\n#{message}\n\nOpen it in Corvanta to fix it?", MB_YESNO)
      UI.openURL(Library.error_link(tool.id, message)) if choice == IDYES
      false
    end

    unless file_loaded?(__FILE__)
      menu = UI.menu('Extensions').add_submenu('Corvanta')
      menu.add_item('Run Tool...') { choose_and_run }
      file_loaded(__FILE__)
    end
  end
end
