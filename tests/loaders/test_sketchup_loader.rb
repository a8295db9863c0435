# The SketchUp loader's own code against stand-in SketchUp modules: the
# extension registration, finding the tools saved in Corvanta's workspace, and
# running them from the menu.
require 'minitest/autorun'
require 'json'
require 'tmpdir'
require 'fileutils'
require 'uri'
require_relative 'sketchup_stubs'

LOADER_DIR = File.expand_path('../../loaders/sketchup', __dir__)
require File.join(LOADER_DIR, 'corvanta_loader')
require File.join(LOADER_DIR, 'corvanta_loader', 'main')

Library = Corvanta::Loader::Library
IDS = %w[
  3f2b8c1e-5a4d-4c6b-9e7f-1a2b3c4d5e6f
  0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d
  c0ffee00-1234-4abc-8def-0123456789ab
].freeze

module WorkspaceHelpers
  def setup
    @tmp = Dir.mktmpdir
    @data = File.join(@tmp, 'com.corvanta')
    @saved_env = ENV.to_h.slice('XDG_DATA_HOME')
    ENV['XDG_DATA_HOME'] = @tmp
    UI.reset
    Sketchup.active_model = StandInModel.new
  end

  def teardown
    ENV['XDG_DATA_HOME'] = @saved_env['XDG_DATA_HOME']
    FileUtils.remove_entry(@tmp)
  end

  def add_tool(id, name, code, host: 'sketchup', software_type: nil)
    folder = File.join(@data, 'workspaces', host, id)
    FileUtils.mkdir_p(folder)
    meta = { 'name' => name, 'description' => "about #{name}", 'software_type' => software_type || host,
             'created_at' => '2025-01-01T00:00:00+00:00', 'updated_at' => '2025-01-01T00:00:00+00:00' }
    File.write(File.join(folder, 'metadata.json'), JSON.generate(meta))
    File.write(File.join(folder, 'tool.rb'), code) if code
    folder
  end

  def write_store(content)
    FileUtils.mkdir_p(@data)
    File.write(File.join(@data, '.corvanta-store.json'), content)
  end
end

class RegistrationTest < Minitest::Test
  def test_extension_is_registered_once_with_the_shipped_version
    assert_equal 1, Sketchup.extensions.size
    ext, load_now = Sketchup.extensions.first
    assert_equal '0.3.0', ext.version
    assert_equal File.join(LOADER_DIR, 'corvanta_loader', 'main'), ext.path
    assert load_now
    load File.join(LOADER_DIR, 'corvanta_loader.rb')
    assert_equal 1, Sketchup.extensions.size
  end
end

class LibraryTest < Minitest::Test
  include WorkspaceHelpers

  def test_data_dir_per_platform
    cases = [
      ['x86_64-linux', { 'XDG_DATA_HOME' => '/x/data' }, '/x/data/com.corvanta'],
      ['x86_64-linux', {}, '/home/u/.local/share/com.corvanta'],
      ['x86_64-linux', { 'XDG_DATA_HOME' => 'rel' }, '/home/u/.local/share/com.corvanta'],
      ['arm64-darwin', {}, '/home/u/Library/Application Support/com.corvanta'],
      ['x64-mingw-ucrt', { 'APPDATA' => 'C:/Users/u/AppData/Roaming' }, 'C:/Users/u/AppData/Roaming/com.corvanta']
    ]
    cases.each do |platform, env, expected|
      assert_equal expected, Library.data_dir(platform: platform, env: env, home: '/home/u'), platform
    end
  end

  def test_lists_only_complete_enabled_sketchup_tools_sorted_by_name
    add_tool(IDS[0], 'zebra', 'x = 1')
    add_tool(IDS[1], 'Apple', 'x = 2', software_type: 'SketchUp')
    add_tool(IDS[2], 'switched off', 'x = 3')
    add_tool('not-a-tool-id', 'stray', 'x = 4')
    add_tool('11111111-2222-4333-8444-555555555555', 'no source', nil)
    add_tool('22222222-2222-4333-8444-555555555555', 'wrong host', 'x', software_type: 'revit')
    add_tool('33333333-2222-4333-8444-555555555555', 'blender one', 'x', host: 'blender')
    broken = add_tool('44444444-2222-4333-8444-555555555555', 'broken', 'x')
    File.write(File.join(broken, 'metadata.json'), '{nope')
    outside = File.join(@tmp, 'outside.rb')
    File.write(outside, 'x = 1')
    linked = add_tool('55555555-2222-4333-8444-555555555555', 'linked', nil)
    File.symlink(outside, File.join(linked, 'tool.rb'))
    write_store(JSON.generate('toolStates' => { IDS[2] => { 'isEnabled' => false }, IDS[0] => { 'isEnabled' => 'no' } }))

    tools = Library.list_tools(@data)
    assert_equal [[IDS[1], 'Apple'], [IDS[0], 'zebra']], tools.map { |t| [t.id, t.name] }
    assert_equal 'about Apple', tools.first.description
  end

  def test_missing_workspace_and_broken_store
    assert_equal [], Library.list_tools(@data)
    add_tool(IDS[0], 'only', 'x = 1')
    write_store('{broken')
    assert_equal ['only'], Library.list_tools(@data).map(&:name)
  end

  def test_menu_labels_are_unique_and_safe_for_the_choice_list
    tools = ['A|B', 'Same', 'Same', 'Other'].map { |n| Library::Tool.new('id', n, '', 'p') }
    assert_equal ['A/B', 'Same', 'Same (2)', 'Other'], Library.menu_labels(tools)
  end

  def test_error_link_encodes_the_text_and_caps_it
    link = Library.error_link(IDS[0], 'a+b c&d=' + 'x' * 5000)
    uri = URI.parse(link)
    assert_equal %w[corvanta error], [uri.scheme, uri.host]
    query = URI.decode_www_form(uri.query).to_h
    assert_equal IDS[0], query['tool']
    assert query['error'].start_with?('a+b c&d=')
    assert_equal 2000, query['error'].length
  end
end

class MenuRunTest < Minitest::Test
  include WorkspaceHelpers

  def run_item
    UI.menus['Extensions'].submenus['Corvanta'].items['Run Tool...'].call
  end

  def test_menu_runs_the_chosen_tool_as_one_operation
    add_tool(IDS[0], 'Draw Line', "Sketchup.active_model.add_line([0, 0, 0], [1, 0, 0])\n")
    add_tool(IDS[1], 'Another', "raise 'should not run'\n")
    UI.answers = [['Draw Line']]
    assert_equal true, run_item
    _prompts, defaults, lists, title = UI.inputboxes.first
    assert_equal 'Run Corvanta Tool', title
    assert_equal ['Another|Draw Line'], lists
    assert_equal ['Another'], defaults
    model = Sketchup.active_model
    assert_equal [[:start, 'Draw Line', true], [:add_line, [[0, 0, 0], [1, 0, 0]]], [:commit]], model.log
  end

  def test_failed_tool_is_undone_and_offered_to_corvanta
    add_tool(IDS[0], 'Broken', "x = 1\n\nraise ArgumentError, 'no face selected'\n")
    UI.answers = [['Broken'], IDYES]
    out, = capture_io { assert_equal false, run_item }
    assert_includes out, 'Broken failed'
    assert_equal [[:start, 'Broken', true], [:abort]], Sketchup.active_model.log
    text, type = UI.messages.first
    assert_equal MB_YESNO, type
    assert_includes text, 'ArgumentError: no face selected (tool.rb line 3)'
    query = URI.decode_www_form(URI.parse(UI.urls.first).query).to_h
    assert_equal({ 'tool' => IDS[0], 'error' => 'ArgumentError: no face selected (tool.rb line 3)' }, query)
  end

  def test_syntax_error_declined_and_cancelled_choices
    add_tool(IDS[0], 'Typo', "def oops(\n")
    UI.answers = [['Typo'], IDNO]
    capture_io { assert_equal false, run_item }
    assert_includes UI.messages.first[0], 'SyntaxError'
    assert_empty UI.urls

    UI.reset
    UI.answers = [false]
    assert_nil run_item
    assert_empty UI.messages
  end

  def test_no_tools_says_so
    assert_nil run_item
    assert_equal [['No SketchUp tools saved in Corvanta yet.', 0]], UI.messages
  end
end
