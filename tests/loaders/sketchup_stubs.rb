# A small stand-in for the parts of SketchUp's Ruby API that the Corvanta
# loader uses; everything is recorded for the tests to look at.
$LOADED_FEATURES << 'sketchup.rb' << 'extensions.rb'
$stand_in_loaded = []

def file_loaded?(name)
  $stand_in_loaded.include?(name)
end

def file_loaded(name)
  $stand_in_loaded << name
end

MB_YESNO = 4
IDYES = 6
IDNO = 7

class SketchupExtension
  attr_accessor :name, :path, :version, :creator, :description

  def initialize(name, path)
    @name = name
    @path = path
  end
end

class StandInModel
  attr_reader :log

  def initialize
    @log = []
  end

  def start_operation(name, disable_ui = false)
    @log << [:start, name, disable_ui]
  end

  def commit_operation
    @log << [:commit]
  end

  def abort_operation
    @log << [:abort]
  end

  def add_line(*points)
    @log << [:add_line, points]
  end
end

module Sketchup
  class << self
    attr_accessor :extensions, :active_model
  end
  self.extensions = []

  def self.register_extension(ext, load_now)
    extensions << [ext, load_now]
  end
end

class StandInMenu
  attr_reader :items, :submenus

  def initialize
    @items = {}
    @submenus = {}
  end

  def add_submenu(name)
    @submenus[name] ||= StandInMenu.new
  end

  def add_item(name, &block)
    @items[name] = block
  end
end

module UI
  class << self
    attr_accessor :menus, :answers, :inputboxes, :messages, :urls
  end

  # Menus are built once, when the loader is loaded; reset keeps them.
  self.menus = Hash.new { |h, k| h[k] = StandInMenu.new }

  def self.reset
    self.answers = []
    self.inputboxes = []
    self.messages = []
    self.urls = []
  end
  reset

  def self.menu(name)
    menus[name]
  end

  def self.inputbox(*args)
    inputboxes << args
    answers.shift
  end

  def self.messagebox(text, type = 0)
    messages << [text, type]
    answers.shift
  end

  def self.openURL(url)
    urls << url
  end
end
